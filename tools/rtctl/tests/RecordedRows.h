// Reads a recording's samples with SQLite itself, independent of rtctl's own reader.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace ostra::test
{
// Calls row(spec, cdr, size, arrival_ns) for each sample of the recording at
// `path`, in recorded order: the port's spec, the sample's raw CDR bytes and
// its arrival time.
template <typename Row>
void forEachRecordedSample(const std::string& path, Row row)
{
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT p.spec, s.cdr, s.arrival_ns FROM samples s JOIN ports p ON s.port = p.id ORDER BY s.seq", -1, &st,
                     nullptr);
  while (st != nullptr && sqlite3_step(st) == SQLITE_ROW)
    row(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))),
        static_cast<const char*>(sqlite3_column_blob(st, 1)), sqlite3_column_bytes(st, 1),
        static_cast<std::int64_t>(sqlite3_column_int64(st, 2)));
  sqlite3_finalize(st);
  sqlite3_close(db);
}
}  // namespace ostra::test
