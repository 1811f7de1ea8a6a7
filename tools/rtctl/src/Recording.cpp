/*
 * Stores port samples in an SQLite file and reads them back. The writer lays down the meta, ports
 * and samples tables in one transaction; after that append() opens a transaction when none is
 * open, and commit() ends it together with the drop counts per port, so samples reach the file in
 * groups. The reader opens the file read-only and checks the format, the version and the columns
 * before the constructor returns. Later queries can therefore name those columns freely. Failures
 * in both classes surface as RecordingError, with the SQLite state turned into one line by
 * reason().
 */
#include <rtctl/Recording.h>

#include <rtctl/RegularFile.h>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include <sys/stat.h>

namespace rtctl
{
namespace
{
// Written to the meta table by the writer and compared for equality by the reader, so a change to
// this text or to kVersion makes the reader refuse files written before.
const char kFormat[] = "rtctl-recording";
constexpr int kVersion = 1;

// Arrival times outside these are not the recorder's (ns since the epoch:
// 2000-01-01 and 2200-01-01 UTC).
constexpr std::int64_t kEarliestArrival_ns = 946684800LL * 1000000000LL;
// Both bounds are themselves accepted, since the queries test with < and >. The product, about
// 7.26e18, still fits a signed 64-bit integer, whose limit is about 9.22e18.
constexpr std::int64_t kLatestArrival_ns = 7258118400LL * 1000000000LL;

// The columns every reader relies on, per table.
const char* const kColumns[][6] = {
    {"ports", "id", "spec", "name", "data_type", "dropped"},
    {"samples", "seq", "port", "arrival_ns", "little_endian", "cdr"},
};

// As an INTEGER PRIMARY KEY, seq is the rowid: append() leaves it out, SQLite numbers the rows
// upwards, and ORDER BY seq gives back the order of the appends. SQLite does not enforce
// REFERENCES by default, which is why ports() looks for samples of unknown ports itself.
const char kSchema[] =
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE ports(id INTEGER PRIMARY KEY, spec TEXT NOT NULL, name TEXT NOT NULL,"
    " data_type TEXT NOT NULL, dropped INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE samples(seq INTEGER PRIMARY KEY, port INTEGER NOT NULL REFERENCES ports(id),"
    " arrival_ns INTEGER NOT NULL, little_endian INTEGER NOT NULL, cdr BLOB NOT NULL);";

bool exists(const std::string& path)
{
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The one line for a failed SQLite call on `db`.
std::string reason(sqlite3* db)
{
  // SQLite keeps these codes per connection and later calls may replace them, so this has to run
  // before anything else is done on db.
  const int code = sqlite3_errcode(db);
  const int errno_value = sqlite3_system_errno(db);
  // The system errno is looked at too, because a full disk, a file size limit or a quota can reach
  // SQLite as a general I/O error.
  if (code == SQLITE_FULL || errno_value == ENOSPC || errno_value == EFBIG || errno_value == EDQUOT)
    return "disk full";
  // SQLITE_IOERR_WRITE is an extended code; the primary code would only say SQLITE_IOERR.
  if (sqlite3_extended_errcode(db) == SQLITE_IOERR_WRITE) return "write failed (disk full or file size limit)";
  // RecordingReader::fail() recognises this text and the "damaged" one below by how they begin, so
  // the wording has to change in both places.
  if (code == SQLITE_NOTADB) return "not a recording (file is not a database)";
  if (code == SQLITE_CORRUPT) return "damaged recording (" + std::string(sqlite3_errmsg(db)) + ")";
  return sqlite3_errmsg(db);
}

// Owns one prepared statement and finalizes it at the end of its scope, also when an exception
// leaves that scope. It has to be gone before the connection is closed.
class Statement
{
 public:
  Statement(sqlite3* db, const char* sql) : m_db(db)
  {
    // The constructor does not throw; callers test ok() before they bind or step, and report the
    // error while the connection still holds it.
    if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK) m_stmt = nullptr;
  }
  ~Statement() { sqlite3_finalize(m_stmt); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return m_stmt != nullptr; }
  sqlite3_stmt* get() const { return m_stmt; }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(m_stmt); }
  // An SQL NULL reads as an empty string, and text ends at its first zero byte. SQLite converts
  // numbers to text here, which the damage messages use.
  std::string text(int column) const
  {
    const unsigned char* t = sqlite3_column_text(m_stmt, column);
    return t == nullptr ? std::string() : reinterpret_cast<const char*>(t);
  }
  std::int64_t integer(int column) const { return sqlite3_column_int64(m_stmt, column); }

 private:
  sqlite3* m_db;
  sqlite3_stmt* m_stmt = nullptr;
};
}  // namespace

// Tables and meta rows are created in one transaction, so an interrupted start does not leave a
// half-made schema. The journal mode is set before BEGIN because SQLite cannot switch to WAL
// inside a transaction.
RecordingWriter::RecordingWriter(const std::string& path) : m_path(path)
{
  // Checked before the open, because SQLITE_OPEN_CREATE would simply open a file that is already
  // there.
  if (exists(path)) throw RecordingError(path + ": exists already; a recording never overwrites a file");
  if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
    fail("cannot create");
  // WAL with synchronous=NORMAL: a commit survives the end of the process at
  // any moment; what was not committed yet is simply not there.
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA synchronous=NORMAL");
  exec("BEGIN");
  exec(kSchema);
  const std::string meta = "INSERT INTO meta VALUES('format','" + std::string(kFormat) + "'),('version','" +
                           std::to_string(kVersion) + "')";
  exec(meta.c_str());
  exec("COMMIT");
  // Both statements are prepared once and then reset and bound again for each row, which spares
  // parsing the SQL per sample.
  if (sqlite3_prepare_v2(m_db, "INSERT INTO samples(port, arrival_ns, little_endian, cdr) VALUES(?,?,?,?)", -1,
                         &m_insert, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(m_db, "UPDATE ports SET dropped=? WHERE id=?", -1, &m_dropped, nullptr) != SQLITE_OK)
    fail("cannot prepare");
}

// After a successful close() m_db is null and nothing is left to do. Otherwise samples appended
// since the last commit are still committed, with the result ignored because a destructor must not
// throw.
RecordingWriter::~RecordingWriter()
{
  if (m_db == nullptr) return;
  if (m_inTransaction) sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
  // Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
  // ones.
  sqlite3_finalize(m_insert);
  sqlite3_finalize(m_dropped);
  sqlite3_close(m_db);
}

// The handle is null when sqlite3_open_v2 could not allocate it, and then there is no connection
// to ask for a reason.
void RecordingWriter::fail(const char* what) { fail(what, m_db != nullptr ? reason(m_db) : "out of memory"); }

void RecordingWriter::fail(const char* what, const std::string& why)
{
  std::string line = m_path + ": " + what + ": " + why;
  // m_committed moves only after a successful COMMIT, so samples appended since then are not in
  // this count.
  if (m_committed > 0) line += " (the file holds the " + std::to_string(m_committed) + " samples committed before)";
  throw RecordingError(line);
}

void RecordingWriter::exec(const char* sql)
{
  if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail("cannot write");
}

// Can be called before each write: an open transaction is carried on. The flag is set after BEGIN
// has succeeded, since exec() throws on failure.
void RecordingWriter::begin()
{
  if (m_inTransaction) return;
  exec("BEGIN");
  m_inTransaction = true;
}

// Returns the ports.id that append() and commit() expect. Without an open transaction the row is
// committed on its own; dropped starts at 0 from the schema.
std::int64_t RecordingWriter::addPort(const std::string& spec, const std::string& name, const std::string& data_type)
{
  Statement insert(m_db, "INSERT INTO ports(spec, name, data_type) VALUES(?,?,?)");
  if (!insert.ok()) fail("cannot write");
  sqlite3_bind_text(insert.get(), 1, spec.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(insert.get(), 2, name.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(insert.get(), 3, data_type.c_str(), -1, SQLITE_TRANSIENT);
  if (insert.step() != SQLITE_DONE) fail("cannot write");
  return sqlite3_last_insert_rowid(m_db);
}

// The sample belongs to the open transaction and counts as kept only after the next commit().
void RecordingWriter::append(std::int64_t port, std::int64_t arrival_ns, bool little_endian,
                             const std::uint8_t* bytes, size_t size)
{
  begin();
  sqlite3_bind_int64(m_insert, 1, port);
  sqlite3_bind_int64(m_insert, 2, arrival_ns);
  sqlite3_bind_int(m_insert, 3, little_endian ? 1 : 0);
  // SQLITE_STATIC makes no copy, so bytes must stay valid until the step below has run. A null
  // pointer would bind SQL NULL and break the NOT NULL rule, hence the non-null pointer for an
  // empty sample.
  sqlite3_bind_blob64(m_insert, 4, size == 0 ? "" : static_cast<const void*>(bytes), size, SQLITE_STATIC);
  if (sqlite3_step(m_insert) != SQLITE_DONE)
  {
    // The reason is taken before the reset, which is another call on the same connection.
    const std::string why = reason(m_db);
    sqlite3_reset(m_insert);
    fail("cannot write", why);
  }
  sqlite3_reset(m_insert);
  ++m_appended;
}

// Each pair is a port id and its total of dropped samples. The total replaces the stored value and
// is not added to it, so callers pass running totals.
void RecordingWriter::commit(const std::vector<std::pair<std::int64_t, unsigned long>>& dropped)
{
  begin();
  for (const auto& d : dropped)
  {
    sqlite3_bind_int64(m_dropped, 1, static_cast<sqlite3_int64>(d.second));
    sqlite3_bind_int64(m_dropped, 2, d.first);
    const int rc = sqlite3_step(m_dropped);
    sqlite3_reset(m_dropped);
    if (rc != SQLITE_DONE) fail("cannot write");
  }
  // Cleared before COMMIT, so that after a failure and the ROLLBACK below the destructor does not
  // try to commit again.
  m_inTransaction = false;
  if (sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
  {
    const std::string why = reason(m_db);
    sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    fail("cannot write", why);
  }
  m_committed = m_appended;
}

// Commits what is pending, then finalizes the statements and closes the connection. The writer
// takes no more samples afterwards.
void RecordingWriter::close(const std::vector<std::pair<std::int64_t, unsigned long>>& dropped)
{
  commit(dropped);
  // Fold the log into the database file so that the recording is one file.
  sqlite3_exec(m_db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
  sqlite3_finalize(m_insert);
  sqlite3_finalize(m_dropped);
  m_insert = m_dropped = nullptr;
  if (sqlite3_close(m_db) != SQLITE_OK) fail("cannot close");
  m_db = nullptr;
}

// A constructor that throws does not get its destructor run, so the catch block closes the handle.
// The meta statement lives inside the try block and is finalized by the unwinding before that
// happens.
RecordingReader::RecordingReader(const std::string& path) : m_path(path)
{
  const std::string not_regular = notARegularFile(path);
  if (!not_regular.empty()) throw RecordingError(path + ": " + not_regular);
  // The handle is ours from the open on, also when the open or a check fails.
  try
  {
    if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) fail("cannot open");
    // Also the first real read: SQLite opens a file without looking at its contents, so a file
    // that is no database shows up here.
    Statement meta(m_db, "SELECT key, value FROM meta");
    if (!meta.ok())
    {
      if (sqlite3_errcode(m_db) == SQLITE_ERROR) throw RecordingError(path + ": not a recording (no meta table)");
      fail("cannot read");
    }
    std::map<std::string, std::string> values;
    int rc = SQLITE_ROW;
    while ((rc = meta.step()) == SQLITE_ROW) values[meta.text(0)] = meta.text(1);
    if (rc != SQLITE_DONE) fail("cannot read");
    if (values["format"] != kFormat) throw RecordingError(path + ": not a recording (format '" + values["format"] + "')");
    if (values["version"] != std::to_string(kVersion))
      throw RecordingError(path + ": recording format version '" + values["version"] + "' is not " +
                           std::to_string(kVersion));
    checkColumns();
  }
  catch (...)
  {
    sqlite3_close(m_db);
    throw;
  }
}

RecordingReader::~RecordingReader() { sqlite3_close(m_db); }

void RecordingReader::checkColumns()
{
  for (const auto& table : kColumns)
  {
    Statement info(m_db, (std::string("SELECT name FROM pragma_table_info('") + table[0] + "')").c_str());
    if (!info.ok()) fail("cannot read");
    std::vector<std::string> columns;
    int rc = SQLITE_ROW;
    while ((rc = info.step()) == SQLITE_ROW) columns.push_back(info.text(0));
    if (rc != SQLITE_DONE) fail("cannot read");
    if (columns.empty()) throw RecordingError(m_path + ": damaged recording (no table " + table[0] + ")");
    // Entry 0 of each row is the table name; 1 to 5 are its columns.
    for (size_t i = 1; i < 6; ++i)
      if (std::find(columns.begin(), columns.end(), table[i]) == columns.end())
        throw RecordingError(m_path + ": damaged recording (no column " + table[i] + " in table " + table[0] + ")");
  }
}

void RecordingReader::fail(const char* what)
{
  const std::string r = reason(m_db);
  // The classifications read as the whole line; other failures say what failed.
  if (r.compare(0, 14, "not a recordin") == 0 || r.compare(0, 7, "damaged") == 0) throw RecordingError(m_path + ": " + r);
  throw RecordingError(m_path + ": " + what + ": " + r);
}

// Lists the ports by id, then fills in their sample counts and times from one grouped query. A
// port without samples has no group and keeps the values RecordedPort starts with.
std::vector<RecordedPort> RecordingReader::ports()
{
  std::vector<RecordedPort> ports;
  Statement list(m_db, "SELECT id, spec, name, data_type, dropped FROM ports ORDER BY id");
  if (!list.ok()) fail("cannot read");
  int rc = SQLITE_ROW;
  while ((rc = list.step()) == SQLITE_ROW)
  {
    RecordedPort p;
    p.id = list.integer(0);
    p.spec = list.text(1);
    p.name = list.text(2);
    p.data_type = list.text(3);
    p.dropped = list.integer(4);
    ports.push_back(p);
  }
  if (rc != SQLITE_DONE) fail("cannot read");
  // One pass over the samples: counts and times per port, and what no
  // recorder writes (a port not in the table, a time that is not one).
  Statement counts(m_db,
                   "SELECT port, count(*), min(arrival_ns), max(arrival_ns), "
                   "sum(typeof(arrival_ns) != 'integer' OR arrival_ns < ?1 OR arrival_ns > ?2) "
                   "FROM samples GROUP BY port");
  if (!counts.ok()) fail("cannot read");
  sqlite3_bind_int64(counts.get(), 1, kEarliestArrival_ns);
  sqlite3_bind_int64(counts.get(), 2, kLatestArrival_ns);
  bool bad_times = false;
  while ((rc = counts.step()) == SQLITE_ROW)
  {
    auto p = std::find_if(ports.begin(), ports.end(), [&](const RecordedPort& r) { return r.id == counts.integer(0); });
    if (p == ports.end())
      throw RecordingError(m_path + ": damaged recording (a sample of port " + counts.text(0) +
                           ", which is not in the port table)");
    p->samples = counts.integer(1);
    p->first_ns = counts.integer(2);
    p->last_ns = counts.integer(3);
    // Only noted here, so that the scan finishes first and a sample of an unknown port is reported
    // in preference to a bad time.
    bad_times = bad_times || counts.integer(4) > 0;
  }
  if (rc != SQLITE_DONE) fail("cannot read");
  if (bad_times) badArrivalTime();
  return ports;
}

// Always throws. ports() calls it once it knows of a bad time, so finding no row is a failure too.
// The condition has to stay the same as the one summed there.
void RecordingReader::badArrivalTime()
{
  Statement first(m_db,
                  "SELECT seq, arrival_ns FROM samples WHERE typeof(arrival_ns) != 'integer' OR arrival_ns < ?1 "
                  "OR arrival_ns > ?2 ORDER BY seq LIMIT 1");
  if (!first.ok()) fail("cannot read");
  sqlite3_bind_int64(first.get(), 1, kEarliestArrival_ns);
  sqlite3_bind_int64(first.get(), 2, kLatestArrival_ns);
  if (first.step() != SQLITE_ROW) fail("cannot read");
  throw RecordingError(m_path + ": damaged recording (sample " + first.text(0) + " has the arrival time '" +
                       first.text(1) + "', not a time between 2000 and 2200)");
}

// Visits samples in the order they were appended; an empty list means all ports. For the ids 1 and
// 3 the query gets WHERE port IN (1,3) before ORDER BY seq.
void RecordingReader::forEachSample(const std::vector<std::int64_t>& only, const Visitor& visit)
{
  std::string sql = "SELECT port, arrival_ns, little_endian, cdr FROM samples";
  for (size_t i = 0; i < only.size(); ++i) sql += (i == 0 ? " WHERE port IN (" : ",") + std::to_string(only[i]);
  if (!only.empty()) sql += ")";
  sql += " ORDER BY seq";
  Statement samples(m_db, sql.c_str());
  if (!samples.ok()) fail("cannot read");
  int rc = SQLITE_ROW;
  while ((rc = samples.step()) == SQLITE_ROW)
  {
    // The bytes belong to SQLite and last until the next step, so a visitor that keeps them must
    // copy them. An empty blob comes as a null pointer with size 0.
    const void* blob = sqlite3_column_blob(samples.get(), 3);
    const size_t size = static_cast<size_t>(sqlite3_column_bytes(samples.get(), 3));
    // A visitor that returns false ends the walk early without an error.
    if (!visit(samples.integer(0), samples.integer(1), samples.integer(2) != 0,
               static_cast<const std::uint8_t*>(blob), size))
      return;
  }
  if (rc != SQLITE_DONE) fail("cannot read");
}
}  // namespace rtctl
