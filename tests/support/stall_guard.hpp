#pragma once
// How many times longer a wait may last in a build with the address checks, whose code runs
// several times slower. For bounds that catch a stall only; speed is the benchmarks' business.
namespace vl::test {

#ifdef VL_SANITIZED
inline constexpr int kStallFactor = 4;
#else
inline constexpr int kStallFactor = 1;
#endif

}  // namespace vl::test
