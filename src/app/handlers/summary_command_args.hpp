#pragma once
// Binds the value of a Result-yielding expression to `name`, or returns its error.
#define VL_SUMMARY_LET(name, expr)                   \
  auto name##_result_ = (expr);                      \
  if (!name##_result_.ok()) return name##_result_.error(); \
  auto name = std::move(name##_result_).value()
