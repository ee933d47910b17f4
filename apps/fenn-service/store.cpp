#include "store.hpp"

namespace fenn::service {

Result<std::unique_ptr<Store>> Store::open(const std::string& store, const std::string& dataDirectory) {
    if (store.empty()) {
        if (dataDirectory.empty()) return fail(Error("The service needs a data directory"));
        return openSqliteStore(dataDirectory);
    }
    if (store.starts_with("postgresql://") || store.starts_with("postgres://")) return openPostgresStore(store);
    // Not echoed: a mistyped URL can still hold a password.
    return fail(Error("The store must be a postgresql:// (or postgres://) URL; leave it out for SQLite in the data directory"));
}

}  // namespace fenn::service
