// The two stores that the service's tests run on, as a test parameter.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace fenn::service {

enum class StoreKind { Sqlite, Postgres };

inline std::string storeName(const ::testing::TestParamInfo<StoreKind>& info) {
    return info.param == StoreKind::Sqlite ? "Sqlite" : "Postgres";
}

// For gtest's own output (and so ctest's test names).
inline void PrintTo(StoreKind kind, std::ostream* out) { *out << (kind == StoreKind::Sqlite ? "Sqlite" : "Postgres"); }

inline const auto kBothStores = ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres);

}  // namespace fenn::service
