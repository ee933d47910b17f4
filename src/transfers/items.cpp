#include "transfers/items.hpp"

#include <algorithm>
#include <memory>
#include <span>
#include <optional>
#include <vector>

#include "core/clock.hpp"
#include "core/digest.hpp"
#include "core/tasks.hpp"

namespace fenn::transfers {
namespace {

namespace asio = boost::asio;
using std::chrono::steady_clock;

// File bytes move between the network and the disk in blocks of this many
// chunks: one hop to the blocking pool reads and hashes (or writes) a whole
// block, so the network thread neither waits on the disk nor hashes.
constexpr size_t kBlockChunks = 32;

// A SHA-256 digest as the source sends it: 64 lower-case hexadecimal digits.
bool isDigest(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

template <class T>
bool isNotFound(const Result<T>& r) {
    return !r && r.error().isNotFound();
}

std::string partName(std::string_view jobID, std::string_view itemID) {
    return partPrefix(jobID, itemID) + std::to_string(nowNanos()) + ".part";
}

// A recorded part name is used only if it is one of this item's own, in
// the item's directory: a damaged progress record must not make the worker
// delete or adopt anything else.
bool ownPart(std::string_view partial, std::string_view jobID, std::string_view itemID) {
    const std::string prefix = partPrefix(jobID, itemID);
    return partial.size() > prefix.size() && partial.starts_with(prefix) &&
           partial.find('/') == std::string_view::npos && partial.find('\\') == std::string_view::npos;
}

struct Place {
    std::string directory;
    std::string name;
};

Place placeOf(std::string_view destination) {
    const auto slash = destination.rfind('/');
    if (slash == std::string_view::npos) return {".", std::string(destination)};
    return {std::string(destination.substr(0, slash)), std::string(destination.substr(slash + 1))};
}

// A block's buffer, filled by the channel's reads: unlike a string grown
// for them, it is not cleared to zeros first, which cost a pass over every
// received byte.
class Block {
public:
    explicit Block(size_t capacity) { reserve(capacity); }
    void reserve(size_t capacity) {
        if (capacity <= capacity_) return;
        data_ = std::make_unique_for_overwrite<char[]>(capacity);
        capacity_ = capacity;
        size_ = 0;
    }
    size_t capacity() const { return capacity_; }
    size_t room() const { return capacity_ - size_; }
    // The next `n` bytes, or fewer when only `room()` are left (which the
    // caller's chunk checks rule out, and refuse).
    std::span<char> grow(size_t n) {
        n = std::min(n, room());
        const std::span<char> out(data_.get() + size_, n);
        size_ += n;
        return out;
    }
    std::string_view bytes() const { return {data_.get(), size_}; }
    void clear() { size_ = 0; }
    void swap(Block& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(capacity_, other.capacity_);
        std::swap(size_, other.size_);
    }

private:
    std::unique_ptr<char[]> data_;
    size_t capacity_ = 0;
    size_t size_ = 0;
};

template <class F>
auto blocking(F&& f) -> asio::awaitable<decltype(f())> {
    std::optional<decltype(f())> out;
    co_await onBlockingPool([&] { out.emplace(f()); });
    co_return std::move(*out);
}

// Reads the next block of the file into `block` as it goes on the channel:
// each chunk's frame followed by its bytes. Hashes the bytes.
Status fillBlock(File& file, Sha256& hash, int64_t& remaining, std::string& block) {
    block.clear();
    for (size_t i = 0; i < kBlockChunks && remaining > 0; ++i) {
        const auto n = static_cast<size_t>(std::min<int64_t>(remaining, kChunkBytes));
        message chunk;
        chunk.Kind = "chunk";
        chunk.Size = static_cast<int64_t>(n);
        auto frame = frameOf(chunk);
        if (!frame) return fail(std::move(frame.error()));
        block += *frame;
        const size_t at = block.size();
        block.resize(at + n);
        size_t got = 0;
        while (got < n) {
            auto r = file.read(block.data() + at + got, n - got);
            // A file shorter than planned, or one that cannot be read to
            // the end, is not the file that was planned.
            if (!r || *r == 0) return fail(errNeedsReview);
            got += *r;
        }
        hash.update(std::string_view(block.data() + at, n));
        remaining -= static_cast<int64_t>(n);
    }
    return {};
}

asio::awaitable<Status> sendSteps(Channel& channel, const Root& root, const Item& item) {
    auto ready = co_await receive(channel);
    if (!ready) co_return fail(std::move(ready.error()));
    if (ready->Kind != "item" || ready->ID != item.ID) co_return fail(errNeedsReview);
    if (ready->Done) co_return Status{};
    if (item.Type == kTypeDirectory) co_return fail(errNeedsReview);

    auto file = co_await blocking([&] { return regular(root, item.Source); });
    if (!file) co_return fail(std::move(file.error()));
    auto before = file->status();
    if (!before) co_return fail(std::move(before.error()));
    if (before->size != item.Size || before->modifiedSeconds != item.Modified) co_return fail(errNeedsReview);

    const std::string none;
    if (auto sent = co_await send(channel, "file", item.ID, none, item.Size, false); !sent) co_return sent;

    // The next block is read (and hashed) on the blocking pool while this
    // one is on its way.
    Sha256 hash;
    int64_t toRead = item.Size;
    std::string block, next;
    Status filled;
    auto fillNext = [&] { filled = fillBlock(*file, hash, toRead, next); };
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    BackgroundWork reader(executor);
    reader.start(fillNext);
    for (;;) {
        co_await reader.wait();
        if (!filled) co_return filled;
        if (next.empty()) break;
        block.swap(next);
        const bool more = toRead > 0;
        if (more) reader.start(fillNext);
        channel.setWriteDeadline(steady_clock::now() + kMessageTimeout);
        const Status wrote = co_await channel.write(block);
        if (!wrote) {
            co_await reader.wait();
            co_return wrote;
        }
        if (!more) break;
    }

    auto after = file->status();
    if (!after) co_return fail(std::move(after.error()));
    // The change time as well: a program can put the modification time
    // back after rewriting a file in place, but never the change time.
    if (after->size != before->size || after->modifiedNanos != before->modifiedNanos ||
        after->changedNanos != before->changedNanos)
        co_return fail(errNeedsReview);

    const std::string digest = hash.hex();
    if (auto sent = co_await send(channel, "digest", item.ID, digest, 0, false); !sent) co_return sent;

    auto saved = co_await receive(channel);
    if (!saved) co_return fail(std::move(saved.error()));
    if (saved->Kind != "saved" || saved->ID != item.ID) co_return fail(errNeedsReview);
    co_return Status{};
}

// Everything a destination knows about one item while it works on it.
struct Receiver {
    Channel& channel;
    const Root& dir;
    state& progress;
    const SaveState& saveState;
    const ReportProgress& reportProgress;
    const Job& job;
    const Item& item;
    std::string name;  // the final name in `dir`

    asio::awaitable<Status> record(std::string_view status, std::string_view digest = {},
                                   std::string_view partial = {}) {
        itemState entry;
        entry.Status = std::string(status);
        entry.Digest = std::string(digest);
        entry.Partial = std::string(partial);
        progress.Items[item.ID] = std::move(entry);
        co_return co_await saveState();
    }

    asio::awaitable<Status> done() {
        const std::string none;
        co_return co_await send(channel, "item", item.ID, none, 0, true);
    }

    asio::awaitable<Status> directory(const itemState& previous);
    asio::awaitable<Status> file(const itemState& previous);
    asio::awaitable<Status> receiveInto(const std::string& part, File& out);
    template <class Write>
    asio::awaitable<Status> receiveBytes(BackgroundWork& writer, Block& writing, const Status& written,
                                         Write& writeBlock);
};

// A directory appears under its final name in one step: it is made under a
// part name recorded beforehand and renamed without replacing anything, so
// that after a crash the recorded part name tells whether the folder under
// the final name is ours.
asio::awaitable<Status> Receiver::directory(const itemState& previous) {
    if (previous.Status != item::completed) {
        bool adopted = false;
        if (previous.Status == item::creating) {
            const auto existing = dir.statNoFollow(name);
            if (!isNotFound(existing)) {
                const bool ours = ownPart(previous.Partial, job.ID, item.ID);
                // Our folder, renamed before the crash, has left no part
                // behind; anything else under the final name is not ours.
                if (!ours || !existing || existing->type != FileType::Directory) co_return fail(errNeedsReview);
                if (!isNotFound(dir.statNoFollow(previous.Partial))) co_return fail(errNeedsReview);
                adopted = true;
            } else if (ownPart(previous.Partial, job.ID, item.ID)) {
                const auto part = dir.statNoFollow(previous.Partial);
                if (part && part->type == FileType::Directory) {
                    // Made but not yet renamed: finish the step.
                    if (!dir.renameNoReplace(previous.Partial, name)) co_return fail(errNeedsReview);
                    co_await onBlockingPool([&] { (void)dir.syncDirectory("."); });
                    adopted = true;
                }
            }
        }
        if (!adopted) {
            const std::string part = partName(job.ID, item.ID);
            if (auto st = co_await record(item::creating, "", part); !st) co_return st;
            if (!dir.makeDirectory(part, 0700)) co_return fail(errNeedsReview);
            if (!dir.renameNoReplace(part, name)) {
                (void)dir.remove(part);
                co_return fail(errNeedsReview);
            }
            co_await onBlockingPool([&] { (void)dir.syncDirectory("."); });
        }
        if (auto st = co_await record(item::completed); !st) co_return st;
    }
    const auto now = dir.statNoFollow(name);
    if (!now || now->type != FileType::Directory) co_return fail(errNeedsReview);
    co_return co_await done();
}

asio::awaitable<Status> Receiver::file(const itemState& previous) {
    if (previous.Status == item::completed || previous.Status == item::publishing) {
        const Status checked = co_await blocking([&] { return verify(dir, name, item.Size, previous.Digest); });
        if (checked) {
            // A part file left over from the publication goes before the
            // record that forgets its name.
            if (ownPart(previous.Partial, job.ID, item.ID)) (void)dir.remove(previous.Partial);
            if (auto st = co_await record(item::completed, previous.Digest); !st) co_return st;
            co_return co_await done();
        }
        if (previous.Status == item::completed || !isNotFound(dir.statNoFollow(name))) co_return fail(errNeedsReview);
        // A "publishing" item whose final name never appeared: received
        // afresh.
    }

    if (!isNotFound(dir.statNoFollow(name))) co_return fail(errNeedsReview);
    // A part file from an earlier attempt is of no further use once the
    // item is received afresh; a verified one that was never linked too.
    if ((previous.Status == item::receiving || previous.Status == item::publishing) &&
        ownPart(previous.Partial, job.ID, item.ID)) {
        const auto old = dir.statNoFollow(previous.Partial);
        if (old && old->type == FileType::Regular) (void)dir.remove(previous.Partial);
    }

    // The name is recorded before the file exists, so that a crash between
    // the two leaves at most a recorded name without a file, never a file
    // that no later attempt knows of.
    const std::string part = partName(job.ID, item.ID);
    if (auto st = co_await record(item::receiving, "", part); !st) co_return st;
    auto created = dir.createExclusive(part, 0600);
    if (!created) co_return fail(std::move(created.error()));

    const Status received = co_await receiveInto(part, *created);
    if (!received) {
        created->close();
        (void)dir.remove(part);
        co_return received;
    }
    // The part name goes before the record that forgets it: a crash in
    // between leaves "publishing" with the published file, which the next
    // attempt verifies and completes.
    (void)dir.remove(part);
    const std::string digest = progress.Items[item.ID].Digest;
    if (auto st = co_await record(item::completed, digest); !st) co_return st;
    const std::string none;
    co_return co_await send(channel, "saved", item.ID, none, 0, false);
}

// The file's chunks, handed to `writer` a block at a time. The caller waits
// for the writer on every way out.
template <class Write>
asio::awaitable<Status> Receiver::receiveBytes(BackgroundWork& writer, Block& writing, const Status& written,
                                               Write& writeBlock) {
    int64_t remaining = item.Size;
    Block block(static_cast<size_t>(std::min<int64_t>(item.Size, kBlockChunks * kChunkBytes)));
    writing.reserve(block.capacity());
    auto lastReport = steady_clock::now();
    while (remaining > 0) {
        auto chunk = co_await receive(channel);
        if (!chunk) co_return fail(std::move(chunk.error()));
        const int64_t most = std::min<int64_t>(remaining, kChunkBytes);
        if (chunk->Kind != "chunk" || chunk->Size < 1 || chunk->Size > most) co_return fail(errNeedsReview);
        const std::span<char> into = block.grow(static_cast<size_t>(chunk->Size));
        if (into.size() != static_cast<size_t>(chunk->Size)) co_return fail(errNeedsReview);
        channel.setReadDeadline(steady_clock::now() + kMessageTimeout);
        if (auto read = co_await channel.readExactly(into); !read) co_return read;
        remaining -= chunk->Size;
        // Handed over while the next chunk may no longer fit, so a block
        // never outgrows its buffer.
        if (block.room() < kChunkBytes || remaining == 0) {
            co_await writer.wait();
            if (!written) co_return written;
            writing.swap(block);
            block.clear();
            writer.start(writeBlock);
        }
        if (steady_clock::now() - lastReport > kProgressInterval) {
            if (auto st = co_await reportProgress(item.Size - remaining); !st) co_return st;
            lastReport = steady_clock::now();
        }
    }
    co_return Status{};
}

// Steps from "item" to the publication. Every failure here leaves the
// part file for the caller to delete.
asio::awaitable<Status> Receiver::receiveInto(const std::string& part, File& out) {
    const std::string none;
    if (auto st = co_await send(channel, "item", item.ID, none, 0, false); !st) co_return st;

    auto header = co_await receive(channel);
    if (!header) co_return fail(std::move(header.error()));
    if (header->Kind != "file" || header->ID != item.ID || header->Size != item.Size) co_return fail(errNeedsReview);

    // One block is written on the blocking pool while the next arrives. It
    // is not hashed on its way: the part file is read back through SHA-256
    // against the source's digest before anything is published, which
    // refuses every file a hash of the received bytes would, and catches
    // what the write itself got wrong besides. One pass instead of two.
    Block writing(0);
    Status written;
    auto writeBlock = [&] { written = out.writeAll(writing.bytes()); };
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    BackgroundWork writer(executor);
    const Status got = co_await receiveBytes(writer, writing, written, writeBlock);
    co_await writer.wait();
    if (!got) co_return got;
    if (!written) co_return written;

    auto end = co_await receive(channel);
    if (!end) co_return fail(std::move(end.error()));
    if (end->Kind != "digest" || end->ID != item.ID || !isDigest(end->Digest)) co_return fail(errNeedsReview);
    const std::string digest = end->Digest;

    const Status flushed = co_await blocking([&]() -> Status {
        if (auto st = out.sync(); !st) return st;
        if (auto st = out.close(); !st) return st;
        return verify(dir, part, item.Size, digest);
    });
    if (!flushed) co_return flushed;

    if (auto st = co_await record(item::publishing, digest, part); !st) co_return st;
    if (!dir.link(part, name)) co_return fail(errNeedsReview);
    co_await onBlockingPool([&] { (void)dir.syncDirectory("."); });
    // Published: the record below keeps the digest for later checks.
    progress.Items[item.ID].Digest = digest;
    co_return Status{};
}

// The error notice goes out whenever an item ends in a refusal, so that
// the other side stops too and both read the same outcome.
asio::awaitable<Status> noticed(Channel& channel, const Status& st) {
    if (!st && is(st.error(), errNeedsReview)) co_await sendError(channel);
    co_return st;
}

}  // namespace

std::string partPrefix(std::string_view jobID, std::string_view itemID) {
    std::string out = ".fenn-";
    out += jobID;
    out += '-';
    out += itemID;
    out += '-';
    return out;
}

void removeReceivingParts(const Root& root, const Job& job, const state& progress) {
    if (job.Role != kRoleDestination) return;
    for (const Item& it : job.Items) {
        const auto entry = progress.Items.find(it.ID);
        if (it.Type != kTypeFile || entry == progress.Items.end() || entry->second.Status != item::receiving ||
            !ownPart(entry->second.Partial, job.ID, it.ID))
            continue;
        auto dir = openDirectory(root, placeOf(it.Destination).directory);
        if (!dir) continue;
        const auto part = dir->statNoFollow(entry->second.Partial);
        if (part && part->type == FileType::Regular) (void)dir->remove(entry->second.Partial);
    }
}

Status verify(const Root& directory, std::string_view name, int64_t size, std::string_view digest) {
    if (digest.size() != 64) return fail(errNeedsReview);
    auto file = regular(directory, name);
    if (!file) return fail(std::move(file.error()));
    auto st = file->status();
    if (!st || st->size != size) return fail(errNeedsReview);
    Sha256 hash;
    // Reads of a block at a time: a large file is read back in a few
    // thousand calls per gigabyte rather than tens of thousands.
    std::vector<char> buffer(std::min<int64_t>(std::max<int64_t>(size, 1), kBlockChunks * kChunkBytes));
    for (;;) {
        auto n = file->read(buffer.data(), buffer.size());
        if (!n) return fail(std::move(n.error()));
        if (*n == 0) break;
        hash.update(std::string_view(buffer.data(), *n));
    }
    if (hash.hex() != digest) return fail(errNeedsReview);
    return {};
}

asio::awaitable<Status> sendItem(Channel& channel, const Root& root, const Item& item) {
    const Status st = co_await sendSteps(channel, root, item);
    co_return co_await noticed(channel, st);
}

asio::awaitable<Status> receiveItem(Channel& channel, const Root& root, state& progress, const SaveState& saveState,
                                    const ReportProgress& reportProgress, const Job& job, const Item& item) {
    const Place place = placeOf(item.Destination);
    auto dir = co_await blocking([&] { return openDirectory(root, place.directory); });
    if (!dir) {
        const Status failed = fail(std::move(dir.error()));
        co_return co_await noticed(channel, failed);
    }
    Receiver r{channel, *dir, progress, saveState, reportProgress, job, item, place.name};
    itemState previous;
    if (auto found = progress.Items.find(item.ID); found != progress.Items.end()) previous = found->second;
    if (item.Type == kTypeDirectory) {
        const Status st = co_await r.directory(previous);
        co_return co_await noticed(channel, st);
    }
    const Status st = co_await r.file(previous);
    co_return co_await noticed(channel, st);
}

}  // namespace fenn::transfers
