// The comparison unit: sketches compared under an estimator (Mash's union estimator, its Jaccard,
// containment, and the matrix functions' bounded walk), Mash's p-value, and whole matrices or
// filtered lists of pairs computed block by block. One header per room:
//   compare_walk       the walks over two ascending lists, each kernel per instruction set
//   compare_stats      Mash's distance formula, p-value and binomial upper tail
//   compare_estimator  the estimators: counts and distance of one pair
//   compare_index      the block index of reference fingerprints (the drivers' own)
//   compare_drivers    dense matrices and sparse or top-k lists on the worker pool
#pragma once

#include "compare_drivers.hpp"
#include "compare_estimator.hpp"
#include "compare_stats.hpp"
#include "compare_walk.hpp"
