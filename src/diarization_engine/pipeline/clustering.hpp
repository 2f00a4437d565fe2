#pragma once
// Agglomerative clustering of speaker embeddings by cosine distance between cluster centroids:
// with a cluster count, merging stops at that count; without one (-1), it stops once the two
// closest clusters are farther apart than the threshold. Deterministic.
#include <cstdint>
#include <vector>

namespace vl::diarization {

// A cluster index per embedding, numbered 0.. by first occurrence in the input order. Empty in,
// empty out; embeddings of zero length count as one cluster of their own each.
std::vector<std::uint32_t> cluster_embeddings(const std::vector<std::vector<float>>& embeddings, int num_clusters,
                                              float threshold);

}  // namespace vl::diarization
