"""Plain-Python models of k-means, the silhouette score, DBSCAN and the isolation forest, written
step by step from their definitions (slow, for small data). The tests compare torvo with them."""
import math

from reference_chacha import MASK64, ReferenceStream

INF = float("inf")


def distance(a, b):
    s = 0.0
    for u, v in zip(a, b):
        d = u - v
        s += d * d
    return math.sqrt(s)


def squared_distance(a, b):
    d = distance(a, b)
    return d * d


# --- k-means -------------------------------------------------------------------------------------

def _kmeans_restart(x, k, max_iter, seed):
    n, p = len(x), len(x[0])
    rng = ReferenceStream(seed)
    first = rng.index_in(0, n)
    seeds = [first]
    weight = [squared_distance(x[i], x[first]) for i in range(n)]
    while len(seeds) < k:
        total = 0.0
        for w in weight:
            total += w
        if total <= 0:
            chosen = next(i for i in range(n) if i not in seeds)
        else:
            threshold = total * rng.unit_double()
            running, chosen = 0.0, n - 1
            for i in range(n):
                running += weight[i]
                if running >= threshold:
                    chosen = i
                    break
        seeds.append(chosen)
        for i in range(n):
            d = squared_distance(x[i], x[chosen])
            if d < weight[i]:
                weight[i] = d
    centroids = [list(x[s]) for s in seeds]
    labels = [0] * n
    iteration = 0
    while max_iter > 0:
        iteration += 1
        changed = False
        recorded = [0.0] * n
        for i in range(n):
            best, best_distance = 0, INF
            for j in range(k):
                d = distance(x[i], centroids[j])
                if d < best_distance:
                    best, best_distance = j, d
            recorded[i] = best_distance
            if labels[i] != best:
                labels[i] = best
                changed = True
        sums = [[0.0] * p for _ in range(k)]
        counts = [0] * k
        for i in range(n):
            for c in range(p):
                sums[labels[i]][c] += x[i][c]
            counts[labels[i]] += 1
        for _ in range(k):
            empty = next((j for j in range(k) if counts[j] == 0), None)
            if empty is None:
                break
            far, far_distance = 0, -INF
            for i in range(n):
                if recorded[i] >= far_distance:
                    far, far_distance = i, recorded[i]
            old = labels[far]
            for c in range(p):
                sums[old][c] -= x[far][c]
                sums[empty][c] = x[far][c]
            counts[old] -= 1
            counts[empty] = 1
            labels[far] = empty
            recorded[far] = 0.0
            changed = True
        for j in range(k):
            if counts[j]:
                centroids[j] = [sums[j][c] / counts[j] for c in range(p)]
        if not changed or iteration == max_iter:
            break
    inertia = 0.0
    for i in range(n):
        inertia += squared_distance(x[i], centroids[labels[i]])
    return inertia, labels, centroids


def kmeans(x, k, max_iter=300, n_init=10, seed=42):
    """(labels, centroids) of the restart of strictly lowest inertia."""
    x = [list(map(float, row)) for row in x]
    if k > len(x):
        raise ValueError(f"k={k} > n_samples={len(x)}")
    kept = None
    for r in range(max(n_init, 1)):
        run = _kmeans_restart(x, k, max_iter, (seed + r) & MASK64)
        if kept is None or run[0] < kept[0]:
            kept = run
    return kept[1], kept[2]


def silhouette(x, labels):
    clusters = sorted({label for label in labels if label >= 0})
    if len(clusters) < 2 or len(x) == 0:
        return 0.0
    total, counted = 0.0, 0
    for i, own in enumerate(labels):
        if own < 0:
            continue
        sums = {c: 0.0 for c in clusters}
        sizes = {c: 0 for c in clusters}
        for j, other in enumerate(labels):
            if other < 0 or j == i:
                continue
            sums[other] += distance(x[i], x[j])
            sizes[other] += 1
        counted += 1
        if sizes[own] == 0:
            continue
        a = sums[own] / sizes[own]
        b = INF
        for c in clusters:
            if c != own:
                mean = sums[c] / sizes[c]
                if mean < b:
                    b = mean
        m = b if math.isnan(a) else a if math.isnan(b) else max(a, b)
        if m > 0:
            total += (b - a) / m
    return total / counted if counted else 0.0


# --- DBSCAN --------------------------------------------------------------------------------------

def range_query(x, i, eps):
    return [j for j in range(len(x)) if eps >= distance(x[i], x[j])]


def dbscan(x, eps, min_pts):
    x = [list(map(float, row)) for row in x]
    labels = [-1] * len(x)
    cluster = 0
    for m in range(len(x)):
        if labels[m] != -1:
            continue
        neighbours = range_query(x, m, eps)
        if len(neighbours) < min_pts:
            continue
        labels[m] = cluster
        seeds = [r for r in neighbours if r != m]
        position = 0
        while position < len(seeds):
            s = seeds[position]
            position += 1
            if labels[s] == -1:
                labels[s] = cluster
            elif labels[s] != cluster:
                continue
            more = range_query(x, s, eps)
            if len(more) >= min_pts and more:
                seeds += [r for r in more if labels[r] == -1 and r not in seeds]
        cluster += 1
    return labels


# --- isolation forest ----------------------------------------------------------------------------

def average_path_length(m):
    m = float(m)
    if m <= 1:
        return 0.0
    if m == 2:
        return 1.0
    return (math.log(m - 1.0) + 0.5772156649) * 2.0 - ((m - 1.0) * 2.0) / m


def _build_itree(x, sample, depth, limit, p, rng):
    m = len(sample)
    if m <= 1 or depth >= limit:
        return ("leaf", m)
    f = rng.index_in(0, p)
    lo, hi = INF, -INF
    for r in sample:
        v = x[r][f]
        if not math.isnan(v):
            lo, hi = min(lo, v), max(hi, v)
    if abs(hi - lo) < 2.220446049250313e-16:
        return ("leaf", m)
    tau = rng.double_in(lo, hi)
    left = [r for r in sample if x[r][f] < tau]
    right = [r for r in sample if x[r][f] >= tau]
    if not left or not right:
        return ("leaf", m)
    return ("split", f, tau, _build_itree(x, left, depth + 1, limit, p, rng),
            _build_itree(x, right, depth + 1, limit, p, rng))


def _path_length(node, row):
    count = 0
    while node[0] == "split":
        _, f, tau, left, right = node
        node = left if tau > row[f] else right
        count += 1
    return count + average_path_length(node[1])


def isolation_forest(x, n_estimators=100, max_samples=None, contamination=0.1, seed=42):
    """(scores, labels) for finite x with rows and columns and at least 2 sampled rows per tree."""
    x = [list(map(float, row)) for row in x]
    n, p = len(x), len(x[0])
    psi = max_samples if max_samples is not None else min(n, 256)
    limit = math.ceil(math.log2(psi)) + 2
    rng = ReferenceStream(seed)
    forest = []
    for _ in range(n_estimators):
        sample = [rng.index_in(0, n) for _ in range(psi)]
        forest.append(_build_itree(x, sample, 0, limit, p, rng))
    scores = []
    for row in x:
        total = -0.0
        for tree in forest:
            total += _path_length(tree, row)
        scores.append(2.0 ** (((-total) / float(n_estimators)) / average_path_length(psi)))
    product = contamination * float(n)
    if math.isnan(product) or product <= 0:
        k = 0
    elif math.isinf(product):
        k = n + 1
    else:
        k = math.ceil(product)
    threshold = sorted(scores, reverse=True)[k - 1] if 1 <= k <= n else 0.5
    return scores, [1 if s >= threshold else 0 for s in scores]
