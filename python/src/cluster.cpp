// The module classes KMeans, DBSCAN and IsolationForest. They keep only their settings: every call
// starts afresh from them (and from the seed, where there is one).
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cluster/cluster_result.hpp"
#include "cluster/dbscan.hpp"
#include "cluster/isolation_forest.hpp"
#include "cluster/kmeans.hpp"
#include "common/borrow.hpp"
#include "common/convert.hpp"
#include "common/errors.hpp"
#include "common/gil.hpp"
#include "common/plain_class.hpp"
#include "common/registration.hpp"

namespace torvo::bind {

namespace {

// Builds a Python list one element at a time. Floating element types become Python floats through
// double, and every other type becomes a Python int through long long, so int32 labels and double
// scores share one template.
template <class T>
py::list to_list(const std::vector<T>& values) {
  // The list is created at full length, so each slot is assigned by index.
  py::list out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    out[i] = py::reinterpret_steal<py::object>(std::is_floating_point_v<T> ? PyFloat_FromDouble(static_cast<double>(values[i]))
                                                                           : PyLong_FromLongLong(static_cast<long long>(values[i])));
  }
  return out;
}

// --- KMeans ------------------------------------------------------------------------------------

struct PyKMeans : ObjectState {
  KMeans core;
  // Each method takes a shared hold on this flag, so methods may run together on one object but
  // not alongside an exclusive use of it.
  BorrowFlag borrow;
};

std::unique_ptr<PyKMeans> make_kmeans(const py::args& args, const py::kwargs& kwargs) {
  // The 1 passed here marks k as the leading required name. given[0] is read without a check,
  // while the other slots fall back to the defaults 300, 10 and 42 that the signature shown to
  // Python also states.
  const auto given = bind_arguments("KMeans", {"k", "max_iter", "n_init", "seed"}, 1, args, kwargs);
  auto self = std::make_unique<PyKMeans>();
  self->core.k = arg_u64("k", given[0]);
  self->core.max_iter = given[1] ? arg_u64("max_iter", given[1]) : 300;
  self->core.n_init = given[2] ? arg_u64("n_init", given[2]) : 10;
  self->core.seed = given[3] ? arg_u64("seed", given[3]) : 42;
  // The check comes after all conversions, so a wrong type in any argument is reported before a
  // zero k.
  if (self->core.k == 0) raise_py(PyExc_ValueError, "k must be at least 1");
  return self;
}

void register_kmeans(py::module_& m) {
  define_plain_class<PyKMeans>(m, "KMeans", "KMeans(k, max_iter=300, n_init=10, seed=42)\n--\n\n", &make_kmeans)
      .def(
          "fit_predict",
          [](PyKMeans& self, const py::object& x_obj) {
            // The hold lasts until the lambda returns, covering the conversion of x, the fit
            // without the interpreter lock and the building of the tuple.
            SharedBorrow hold(self.borrow);
            // x is converted while the interpreter lock is held, because conversion reads Python
            // objects. Only the fit itself runs without the lock.
            const Matrix x = arg_matrix("x", x_obj);
            ClusterResult result = unwrap(without_gil([&] { return self.core.fit(x); }));
            // The centroids matrix is moved into the Matrix&& overload of to_numpy, which hands
            // its storage to adopt_vector. The labels become a plain list of ints.
            return py::make_tuple(to_list(result.labels), to_numpy(std::move(*result.centroids)));
          },
          py::arg("x"),
          "fit_predict($self, x)\n--\n\n"
          "Fit and return `(labels, centroids)`. `labels[i]` is the cluster\n"
          "index for sample `i`; `centroids` is `(n_clusters, n_features)`.")
      .def(
          "silhouette_score",
          [](PyKMeans& self, const py::object& x_obj, const py::object& labels_obj) {
            SharedBorrow hold(self.borrow);
            const Matrix x = arg_matrix("x", x_obj);
            std::vector<std::int32_t> labels = arg_i32_list("labels", labels_obj);
            // The lengths are compared before the lock is released, so 100 labels for a 99-row x
            // raise ValueError naming both counts.
            if (labels.size() != x.rows()) {
              raise_py(PyExc_ValueError, "labels has " + std::to_string(labels.size()) + " entries but x has " +
                                             std::to_string(x.rows()) +
                                             " rows -- pass the labels fit_predict returned for this same x");
            }
            // The labels are moved into the result, which then serves only to compute the score.
            // No fitted state of this object is read.
            const ClusterResult result = ClusterResult::from_labels(std::move(labels));
            // Returns a Python float; the score is computed without the interpreter lock.
            return without_gil([&] { return result.silhouette_score(x); });
          },
          py::arg("x"), py::arg("labels"),
          "silhouette_score($self, x, labels)\n--\n\n"
          "Silhouette score of a clustering (range [-1, 1], higher is better).\n"
          "`labels` is a previous `fit_predict` result's first element.");
}

// --- DBSCAN ------------------------------------------------------------------------------------

struct PyDBSCAN : ObjectState {
  DBSCAN core;
  BorrowFlag borrow;
};

std::unique_ptr<PyDBSCAN> make_dbscan(const py::args& args, const py::kwargs& kwargs) {
  // eps is the one required argument and is read without a check; min_pts defaults to 5. No range
  // check is made here on either value.
  const auto given = bind_arguments("DBSCAN", {"eps", "min_pts"}, 1, args, kwargs);
  auto self = std::make_unique<PyDBSCAN>();
  self->core.eps = arg_f64("eps", given[0]);
  self->core.min_pts = given[1] ? arg_u64("min_pts", given[1]) : 5;
  return self;
}

void register_dbscan(py::module_& m) {
  define_plain_class<PyDBSCAN>(m, "DBSCAN", "DBSCAN(eps, min_pts=5)\n--\n\n", &make_dbscan)
      .def(
          "fit_predict",
          [](PyDBSCAN& self, const py::object& x_obj) {
            SharedBorrow hold(self.borrow);
            const Matrix x = arg_matrix("x", x_obj);
            // DBSCAN's fit_predict returns the label vector itself, so its result is not passed
            // through unwrap. The result comes back as a list of ints.
            const std::vector<std::int32_t> labels = without_gil([&] { return self.core.fit_predict(x); });
            return to_list(labels);
          },
          py::arg("x"),
          "fit_predict($self, x)\n--\n\n"
          "Fit and return cluster labels (`-1` = noise).");
}

// --- IsolationForest ---------------------------------------------------------------------------

struct PyIsolationForest : ObjectState {
  IsolationForest core;
  BorrowFlag borrow;
};

std::unique_ptr<PyIsolationForest> make_isolation_forest(const py::args& args, const py::kwargs& kwargs) {
  // The 0 means no argument is required. max_samples goes through optional_arg, so it can stay
  // unset, while the other three take fixed defaults.
  const auto given = bind_arguments("IsolationForest", {"n_estimators", "max_samples", "contamination", "seed"}, 0,
                                    args, kwargs);
  auto self = std::make_unique<PyIsolationForest>();
  self->core.n_estimators = given[0] ? arg_u64("n_estimators", given[0]) : 100;
  self->core.max_samples = optional_arg(given[1], [](py::handle v) { return arg_u64("max_samples", v); });
  self->core.contamination = given[2] ? arg_f64("contamination", given[2]) : 0.1;
  self->core.seed = given[3] ? arg_u64("seed", given[3]) : 42;
  return self;
}

void register_isolation_forest(py::module_& m) {
  define_plain_class<PyIsolationForest>(
      m, "IsolationForest", "IsolationForest(n_estimators=100, max_samples=None, contamination=0.1, seed=42)\n--\n\n",
      &make_isolation_forest)
      .def(
          "fit_predict",
          [](PyIsolationForest& self, const py::object& x_obj) {
            SharedBorrow hold(self.borrow);
            const Matrix x = arg_matrix("x", x_obj);
            const AnomalyResult result = unwrap(without_gil([&] { return self.core.fit_predict(x); }));
            // scores hold doubles and so become Python floats; labels become ints.
            return py::make_tuple(to_list(result.scores), to_list(result.labels));
          },
          py::arg("x"),
          "fit_predict($self, x)\n--\n\n"
          "Fit and return `(scores, labels)`. `scores` are anomaly scores in\n"
          "`[0, 1]` (higher = more anomalous); `labels` are `1` (anomaly) or `0`\n"
          "(normal), thresholded by `contamination`.");
}

}  // namespace

// Each macro ties a Python class name to the function that defines the class on the module.
TORVO_REGISTER_MEMBER(KMeans, register_kmeans);
TORVO_REGISTER_MEMBER(DBSCAN, register_dbscan);
TORVO_REGISTER_MEMBER(IsolationForest, register_isolation_forest);

}  // namespace torvo::bind
