// The walk over a daemon's tables that registration runs before it trusts
// them: action tables, the records and enumerations they reach, service
// descriptions and the client's prefix table.  Every byte of the tables is
// read through a probe that reports unreadable memory instead of faulting,
// so a table that lacks its end row is refused with a message rather than
// crashing the daemon at its first request.  Start-up only; private to the
// library.
#pragma once

#include "apiutil.h"

#include <cstddef>

namespace apiutil
{

// Bounds of the walk: a table longer than these is taken for one that lacks
// its end row, a record with more fields for a wrong field count.
inline constexpr int kCheckMaxRows = 4096;
inline constexpr int kCheckMaxFields = 4096;
inline constexpr int kCheckMaxTables = 256;
inline constexpr int kCheckMaxDepth = 256;

// Copies n bytes at src into dst when all of them can be read; false for
// memory that cannot (nothing is then relied on in dst).
bool check_copy(void *dst, const void *src, size_t n);

// Each walks what it is given and returns true when it is sound; otherwise
// false with the first problem in problem (as snprintf writes, size may be
// 0), naming the table and the row.  Nothing is logged.
bool check_action_table(const api_action_table *table, char *problem, size_t size);
// A null-terminated array of tables (as api_default_multi_service_handler
// takes); null is no table at all.
bool check_action_tables(const api_action_table *const *tables, char *problem, size_t size);
bool check_description(const api_service_description *service, char *problem, size_t size);
bool check_record(const api_struct_info *info, char *problem, size_t size);
// The rows of a prefix table up to its end row (a null socket path).
bool check_prefix_table(const api_transfer_path *table, char *problem, size_t size);

// Size of a buffer that holds any problem the walk reports.
inline constexpr size_t kCheckProblemSize = 512;

} // namespace apiutil
