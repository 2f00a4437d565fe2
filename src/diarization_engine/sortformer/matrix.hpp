#pragma once
// A dense row-major float matrix: the frames of a batch-1 tensor (rows) by their values (cols).
#include <cstddef>
#include <span>
#include <vector>

namespace vl::diarization {

struct Matrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<float> data;

  Matrix() = default;
  Matrix(std::size_t r, std::size_t c, float fill = 0.0f) : rows(r), cols(c), data(r * c, fill) {}

  float& at(std::size_t r, std::size_t c) { return data[r * cols + c]; }
  float at(std::size_t r, std::size_t c) const { return data[r * cols + c]; }
  std::span<float> row(std::size_t r) { return {data.data() + r * cols, cols}; }
  std::span<const float> row(std::size_t r) const { return {data.data() + r * cols, cols}; }

  // Rows [begin, end) as a new matrix; the caller keeps end <= rows.
  Matrix slice(std::size_t begin, std::size_t end) const {
    Matrix out;
    out.rows = end - begin;
    out.cols = cols;
    out.data.assign(data.begin() + static_cast<std::ptrdiff_t>(begin * cols),
                    data.begin() + static_cast<std::ptrdiff_t>(end * cols));
    return out;
  }
  // Appends the rows of `other`, which has the same width.
  void append(const Matrix& other) {
    data.insert(data.end(), other.data.begin(), other.data.end());
    rows += other.rows;
  }
  // Drops the first `count` rows.
  void drop_front(std::size_t count) {
    data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(count * cols));
    rows -= count;
  }
};

}  // namespace vl::diarization
