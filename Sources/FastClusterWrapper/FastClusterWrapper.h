#pragma once
// Centroid-linkage agglomerative clustering behind a flat C interface: pointers, sizes and a status
// code, so that no exception crosses it.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Builds the centroid-linkage dendrogram of `count` rows of `dimension` doubles (row-major).
// On success writes (count - 1) rows of 4 doubles, in merge order:
//   [smaller node id, larger node id, Euclidean distance between the two centroids, leaves in the node]
// Leaves are ids 0..count-1; the node made by row i has id count + i. Rows are not sorted by
// distance: with centroid linkage a later merge may be closer than an earlier one.
// Status: 0 ok (count 0 or 1 writes nothing); 1 null pointer or dimension 0; 2 count or dimension
// of 2^31 or more; 3 output capacity below 4 * (count - 1); 4 out of memory; 5 a NaN distance or
// another standard failure; 255 anything else. On failure the output may hold partial rows.
int32_t fastcluster_compute_centroid_linkage(const double* features, size_t count, size_t dimension,
                                             double* output, size_t outputCapacity);

#ifdef __cplusplus
}
#endif
