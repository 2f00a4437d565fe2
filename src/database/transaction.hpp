#pragma once
// A transaction on one connection: rolled back on destruction unless committed.
#include "database/connection.hpp"
#include "support/result.hpp"

namespace vl::database {

class Transaction {
 public:
  enum class Mode { deferred, immediate };

  static Result<Transaction> begin(Connection& connection, Mode mode = Mode::deferred);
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
