#include "diarization_engine/pipeline/clustering.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <numeric>

namespace vl::diarization {
namespace {

// Embeddings this close are merged at once into one starting cluster, which keeps the full
// agglomeration small for long recordings (thousands of nearly identical window embeddings).
constexpr double kTightShare = 0.25;
// At most this many starting clusters: past it an embedding joins its nearest one.
constexpr std::size_t kMaxStartingClusters = 512;

struct Cluster {
  std::vector<double> sum;  // of unit vectors
  std::size_t first = 0;    // the lowest member index, for a stable order
  bool alive = true;
};

std::vector<double> unit(const std::vector<float>& v) {
  double norm = 0.0;
  for (float x : v) norm += static_cast<double>(x) * x;
  norm = std::sqrt(norm);
  std::vector<double> out(v.size(), 0.0);
  if (norm > 0.0)
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] / norm;
  return out;
}

double cosine_distance(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return 2.0;
  double dot = 0.0, na = 0.0, nb = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  if (na <= 0.0 || nb <= 0.0) return 2.0;
  return 1.0 - dot / std::sqrt(na * nb);
}

}  // namespace

std::vector<std::uint32_t> cluster_embeddings(const std::vector<std::vector<float>>& embeddings, int num_clusters,
                                              float threshold) {
  const std::size_t n = embeddings.size();
  std::vector<std::uint32_t> labels(n, 0);
  if (n == 0) return labels;

  // Pass one: each embedding joins the first starting cluster within the tight distance.
  std::vector<Cluster> clusters;
  std::vector<std::size_t> member_of(n);
  const double tight = num_clusters > 0 ? 0.05 : std::max(0.0, static_cast<double>(threshold) * kTightShare);
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<double> u = unit(embeddings[i]);
    std::size_t joined = clusters.size();
    std::size_t nearest = 0;
    double nearest_distance = std::numeric_limits<double>::infinity();
    for (std::size_t c = 0; c < clusters.size(); ++c) {
      const double d = cosine_distance(clusters[c].sum, u);
      if (d <= tight) {
        joined = c;
        break;
      }
      if (d < nearest_distance) {
        nearest_distance = d;
        nearest = c;
      }
    }
    if (joined == clusters.size() && clusters.size() >= kMaxStartingClusters) joined = nearest;
    if (joined == clusters.size()) {
      clusters.push_back({u, i, true});
    } else {
      for (std::size_t d = 0; d < u.size() && d < clusters[joined].sum.size(); ++d) clusters[joined].sum[d] += u[d];
    }
    member_of[i] = joined;
  }

  // Pass two: merge the closest pair of centroids until the count or the threshold is reached.
  const std::size_t m = clusters.size();
  std::vector<std::vector<double>> dist(m, std::vector<double>(m, 0.0));
  for (std::size_t a = 0; a < m; ++a)
    for (std::size_t b = a + 1; b < m; ++b) dist[a][b] = dist[b][a] = cosine_distance(clusters[a].sum, clusters[b].sum);
  std::vector<std::size_t> parent(m);
  std::iota(parent.begin(), parent.end(), std::size_t{0});
  std::size_t alive = m;
  const std::size_t wanted = num_clusters > 0 ? static_cast<std::size_t>(num_clusters) : 1;
  while (alive > wanted) {
    double best = std::numeric_limits<double>::infinity();
    std::size_t ba = 0, bb = 0;
    for (std::size_t a = 0; a < m; ++a) {
      if (!clusters[a].alive) continue;
      for (std::size_t b = a + 1; b < m; ++b) {
        if (clusters[b].alive && dist[a][b] < best) {
          best = dist[a][b];
          ba = a;
          bb = b;
        }
      }
    }
    if (num_clusters <= 0 && !(best <= threshold)) break;
    for (std::size_t d = 0; d < clusters[ba].sum.size() && d < clusters[bb].sum.size(); ++d) clusters[ba].sum[d] += clusters[bb].sum[d];
    clusters[bb].alive = false;
    parent[bb] = ba;
    --alive;
    for (std::size_t c = 0; c < m; ++c)
      if (clusters[c].alive && c != ba) dist[ba][c] = dist[c][ba] = cosine_distance(clusters[ba].sum, clusters[c].sum);
  }
  auto root = [&](std::size_t c) {
    while (parent[c] != c) c = parent[c];
    return c;
  };
  std::map<std::size_t, std::uint32_t> numbering;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t r = root(member_of[i]);
    auto [it, added] = numbering.try_emplace(r, static_cast<std::uint32_t>(numbering.size()));
    labels[i] = it->second;
  }
  return labels;
}

}  // namespace vl::diarization
