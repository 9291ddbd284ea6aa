#include <libpq-fe.h>

#include <cstdlib>

#include "db/pg.h"

namespace latchkey::db {

// ---- parameters and errors ----

PgParam Param(const UUID& id) { return ToString(id); }
PgParam Param(Time t) { return FormatRFC3339(t); }
PgParam Param(bool b) { return std::string(b ? "true" : "false"); }
PgParam Param(std::string s) { return s; }
PgParam Param(const std::optional<Time>& t) { return t ? Param(*t) : std::nullopt; }
PgParam Param(const std::optional<UUID>& id) { return id ? Param(*id) : std::nullopt; }
PgParam Param(const std::optional<std::string>& s) { return s; }

std::string SQLState(const Error& err) {
  const PgError* pe = As<PgError>(err);
  return pe != nullptr ? pe->SQLState() : std::string();
}

const Error ErrNoRows = NewError("no rows in result set");

// ---- Rows ----

namespace {

const PGresult* res(const std::shared_ptr<void>& p) { return static_cast<const PGresult*>(p.get()); }

}  // namespace

Rows::Rows(std::shared_ptr<void> result) : result_(std::move(result)) {}

int Rows::Size() const { return result_ ? PQntuples(res(result_)) : 0; }

long long Rows::AffectedRows() const {
  if (!result_) return 0;
  const char* n = PQcmdTuples(const_cast<PGresult*>(res(result_)));
  return n != nullptr && *n != '\0' ? std::atoll(n) : 0;
}

bool Rows::IsNull(int row, int col) const { return !result_ || PQgetisnull(res(result_), row, col) != 0; }

std::string_view Rows::Text(int row, int col) const {
  if (!result_) return {};
  const PGresult* r = res(result_);
  if (row < 0 || row >= PQntuples(r) || col < 0 || col >= PQnfields(r)) return {};
  return std::string_view(PQgetvalue(r, row, col), static_cast<size_t>(PQgetlength(r, row, col)));
}

namespace {

Error cellError(const Rows& rows, int row, int col, const char* kind) {
  if (row < 0 || row >= rows.Size()) return NewError("row " + std::to_string(row) + " out of range");
  if (rows.IsNull(row, col))
    return NewError(std::string("cannot read NULL as ") + kind + " in column " + std::to_string(col));
  return NewError(std::string("cannot parse \"") + std::string(rows.Text(row, col)) + "\" as " + kind + " in column " +
                  std::to_string(col));
}

}  // namespace

Result<UUID> Rows::GetUUID(int row, int col) const {
  if (!IsNull(row, col)) {
    if (auto id = ParseUUID(Text(row, col))) return *id;
  }
  return Fail(cellError(*this, row, col, "uuid"));
}

Result<Time> Rows::GetTime(int row, int col) const {
  if (!IsNull(row, col)) {
    if (auto t = ParsePgTimestamp(Text(row, col))) return *t;
  }
  return Fail(cellError(*this, row, col, "time"));
}

Result<std::optional<Time>> Rows::GetOptTime(int row, int col) const {
  if (row >= 0 && row < Size() && IsNull(row, col)) return std::optional<Time>();
  ASSIGN_OR_RETURN(Time t, GetTime(row, col));
  return std::optional<Time>(t);
}

Result<bool> Rows::GetBool(int row, int col) const {
  if (!IsNull(row, col)) {
    std::string_view v = Text(row, col);
    if (v == "t") return true;
    if (v == "f") return false;
  }
  return Fail(cellError(*this, row, col, "boolean"));
}

std::optional<std::string> Rows::GetOptText(int row, int col) const {
  if (IsNull(row, col)) return std::nullopt;
  return std::string(Text(row, col));
}
}  // namespace latchkey::db
