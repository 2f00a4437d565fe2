#pragma once
// A transaction on one connection: rolled back on destruction unless committed. A transaction
// begins as a writer unless asked otherwise: a deferred one that writes after reading loses its
// upgrade to a concurrent writer ("database is locked") without the busy timeout being waited.
#include "database/connection.hpp"
#include "support/result.hpp"

namespace vl::database {

class Transaction {
 public:
  enum class Mode { deferred, immediate };

  // `deferred` only for a transaction that never writes (a consistent read of several tables).
  static Result<Transaction> begin(Connection& connection, Mode mode = Mode::immediate);
  ~Transaction();
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  Connection& connection() const { return *connection_; }
  Status commit();
  Status rollback();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;
  bool active_ = true;
};

}  // namespace vl::database
