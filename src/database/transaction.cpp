/*
 * Pairs SQLite's BEGIN, COMMIT and ROLLBACK with the connection's write turn. An immediate
 * transaction takes the turn before BEGIN, and commit() and rollback() give it back once SQLite
 * reports no open transaction.
 */
#include "database/transaction.hpp"

namespace vl::database {

Result<Transaction> Transaction::begin(Connection& connection, Mode mode) {
  // A turn the connection already holds is not taken twice, and a failed BEGIN then leaves it
  // held.
  const bool takes_turn = mode == Mode::immediate && !connection.holds_write_turn();
  if (takes_turn) VL_TRY(connection.begin_write());
  auto begun = connection.execute_script(mode == Mode::immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!begun) {
    if (takes_turn) connection.end_write();
    return begun.error();
  }
  return Transaction(connection);
}

Transaction::Transaction(Transaction&& other) noexcept : connection_(other.connection_), active_(other.active_) {
  // Otherwise the moved-from object's destructor would roll back the transaction its successor now
  // owns.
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
  if (!connection_->in_transaction()) connection_->end_write();
  return done;
}

Status Transaction::rollback() {
  active_ = false;
  // SQLite may have rolled back by itself after an error, and a ROLLBACK would then fail.
  if (!connection_->in_transaction()) {
    connection_->end_write();
    return ok();
  }
  auto done = connection_->execute_script("ROLLBACK");
  if (!connection_->in_transaction()) connection_->end_write();
  return done;
}

}  // namespace vl::database
