#include "database/transaction.hpp"

namespace vl::database {

Result<Transaction> Transaction::begin(Connection& connection, Mode mode) {
  VL_TRY(connection.execute_script(mode == Mode::immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
  return Transaction(connection);
}

Transaction::Transaction(Transaction&& other) noexcept : connection_(other.connection_), active_(other.active_) {
  other.active_ = false;
}

Transaction::~Transaction() {
  if (active_) (void)rollback();
}

Status Transaction::commit() {
  active_ = false;
  auto done = connection_->execute_script("COMMIT");
  // A failed COMMIT can leave the transaction open (SQLITE_BUSY); never hand it on half-done.
  if (!done && connection_->in_transaction()) (void)connection_->execute_script("ROLLBACK");
  return done;
}

Status Transaction::rollback() {
  active_ = false;
  if (!connection_->in_transaction()) return ok();
  return connection_->execute_script("ROLLBACK");
}

}  // namespace vl::database
