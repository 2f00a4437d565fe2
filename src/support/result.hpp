#pragma once
// Result<T>: a value or the error text the user will read. Nothing is thrown across modules.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vl {

struct Error {
  std::string message;
  int code = 0;  // optional machine-readable kind; 0 when unused

  Error() = default;
  explicit Error(std::string text, int kind = 0) : message(std::move(text)), code(kind) {}
};

// Builds an error that converts to any Result<T>: `return vl::fail("Model not found");`
inline Error fail(std::string text, int kind = 0) { return Error(std::move(text), kind); }

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(const T& value) : data_(std::in_place_index<0>, value) {}
  Result(T&& value) : data_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}
  // Not for another Result<T>: for T = bool the explicit operator bool would make a copy into a
  // success holding ok().
  template <typename U, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                    !std::is_same_v<std::decay_t<U>, T> &&
                                                    !std::is_same_v<std::decay_t<U>, Result> &&
                                                    !std::is_same_v<std::decay_t<U>, Error>>>
  Result(U&& value) : data_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <typename U>
  T value_or(U&& fallback) const& { return ok() ? value() : T(std::forward<U>(fallback)); }

  const Error& error() const { return std::get<1>(data_); }
  const std::string& error_text() const { return error().message; }

 private:
  std::variant<T, Error> data_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }
  const std::string& error_text() const { return error_->message; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status ok() { return {}; }

}  // namespace vl

// Propagates the error of an expression that yields a Result; otherwise goes on.
#define VL_TRY(expr)                                   \
  do {                                                 \
    auto&& vl_try_result_ = (expr);                    \
    if (!vl_try_result_.ok()) return vl_try_result_.error(); \
  } while (0)
