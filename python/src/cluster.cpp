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
#include "common/registration.hpp"

namespace torvo::bind {

namespace {

template <class T>
py::list to_list(const std::vector<T>& values) {
  py::list out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    out[i] = py::reinterpret_steal<py::object>(std::is_floating_point_v<T> ? PyFloat_FromDouble(static_cast<double>(values[i]))
                                                                           : PyLong_FromLongLong(static_cast<long long>(values[i])));
  }
  return out;
}

// --- KMeans ------------------------------------------------------------------------------------

struct PyKMeans {
  KMeans core;
  BorrowFlag borrow;
};

void register_kmeans(py::module_& m) {
  auto cls = py::class_<PyKMeans>(m, "KMeans", "KMeans(k, max_iter=300, n_init=10, seed=42)\n--\n\n");
  cls.def(py::init([](const py::object& k, const py::object& max_iter, const py::object& n_init,
                      const py::object& seed) {
            auto self = std::make_unique<PyKMeans>();
            self->core.k = arg_u64("k", k);
            self->core.max_iter = arg_u64("max_iter", max_iter);
            self->core.n_init = arg_u64("n_init", n_init);
            self->core.seed = arg_u64("seed", seed);
            if (self->core.k == 0) raise_py(PyExc_ValueError, "k must be at least 1");
            return self;
          }),
          py::arg("k"), py::arg("max_iter") = 300, py::arg("n_init") = 10, py::arg("seed") = 42,
          "__init__(self, k, max_iter=300, n_init=10, seed=42)\n--\n\n")
      .def(
          "fit_predict",
          [](PyKMeans& self, const py::object& x_obj) {
            SharedBorrow hold(self.borrow);
            const Matrix x = arg_matrix("x", x_obj);
            ClusterResult result = unwrap(without_gil([&] { return self.core.fit(x); }));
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
            if (labels.size() != x.rows()) {
              raise_py(PyExc_ValueError, "labels has " + std::to_string(labels.size()) + " entries but x has " +
                                             std::to_string(x.rows()) +
                                             " rows -- pass the labels fit_predict returned for this same x");
            }
            const ClusterResult result = ClusterResult::from_labels(std::move(labels));
            return without_gil([&] { return result.silhouette_score(x); });
          },
          py::arg("x"), py::arg("labels"),
          "silhouette_score($self, x, labels)\n--\n\n"
          "Silhouette score of a clustering (range [-1, 1], higher is better).\n"
          "`labels` is a previous `fit_predict` result's first element.");
  cls.attr("__doc__") = py::none();
}

// --- DBSCAN ------------------------------------------------------------------------------------

struct PyDBSCAN {
  DBSCAN core;
  BorrowFlag borrow;
};

void register_dbscan(py::module_& m) {
  auto cls = py::class_<PyDBSCAN>(m, "DBSCAN", "DBSCAN(eps, min_pts=5)\n--\n\n");
  cls.def(py::init([](const py::object& eps, const py::object& min_pts) {
            auto self = std::make_unique<PyDBSCAN>();
            self->core.eps = arg_f64("eps", eps);
            self->core.min_pts = arg_u64("min_pts", min_pts);
            return self;
          }),
          py::arg("eps"), py::arg("min_pts") = 5, "__init__(self, eps, min_pts=5)\n--\n\n")
      .def(
          "fit_predict",
          [](PyDBSCAN& self, const py::object& x_obj) {
            SharedBorrow hold(self.borrow);
            const Matrix x = arg_matrix("x", x_obj);
            const std::vector<std::int32_t> labels = without_gil([&] { return self.core.fit_predict(x); });
            return to_list(labels);
          },
          py::arg("x"),
          "fit_predict($self, x)\n--\n\n"
          "Fit and return cluster labels (`-1` = noise).");
  cls.attr("__doc__") = py::none();
}

// --- IsolationForest ---------------------------------------------------------------------------

struct PyIsolationForest {
  IsolationForest core;
  BorrowFlag borrow;
};

void register_isolation_forest(py::module_& m) {
  auto cls = py::class_<PyIsolationForest>(
      m, "IsolationForest", "IsolationForest(n_estimators=100, max_samples=None, contamination=0.1, seed=42)\n--\n\n");
  cls.def(py::init([](const py::object& n_estimators, const py::object& max_samples,
                      const py::object& contamination, const py::object& seed) {
            auto self = std::make_unique<PyIsolationForest>();
            self->core.n_estimators = arg_u64("n_estimators", n_estimators);
            self->core.max_samples =
                optional_arg(max_samples, [](py::handle v) { return arg_u64("max_samples", v); });
            self->core.contamination = arg_f64("contamination", contamination);
            self->core.seed = arg_u64("seed", seed);
            return self;
          }),
          py::arg("n_estimators") = 100, py::arg("max_samples") = py::none(), py::arg("contamination") = 0.1,
          py::arg("seed") = 42,
          "__init__(self, n_estimators=100, max_samples=None, contamination=0.1, seed=42)\n--\n\n")
      .def(
          "fit_predict",
          [](PyIsolationForest& self, const py::object& x_obj) {
            SharedBorrow hold(self.borrow);
            const Matrix x = arg_matrix("x", x_obj);
            const AnomalyResult result = unwrap(without_gil([&] { return self.core.fit_predict(x); }));
            return py::make_tuple(to_list(result.scores), to_list(result.labels));
          },
          py::arg("x"),
          "fit_predict($self, x)\n--\n\n"
          "Fit and return `(scores, labels)`. `scores` are anomaly scores in\n"
          "`[0, 1]` (higher = more anomalous); `labels` are `1` (anomaly) or `0`\n"
          "(normal), thresholded by `contamination`.");
  cls.attr("__doc__") = py::none();
}

}  // namespace

TORVO_REGISTER_MEMBER(KMeans, register_kmeans);
TORVO_REGISTER_MEMBER(DBSCAN, register_dbscan);
TORVO_REGISTER_MEMBER(IsolationForest, register_isolation_forest);

}  // namespace torvo::bind
