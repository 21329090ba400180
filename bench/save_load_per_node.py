"""Save and load of one of our tree models against joblib on a scikit-learn forest, per node (the two
files hold different node counts), for the benchmarks' save/load lines. Not a benchmark itself
(run_all.py runs bench_*.py)."""
import os
import re
import tempfile

from best_of import timed


def compare_with_joblib(workload, model, load, node_key, forest, rows):
    """Prints the sizes, MB/s and time per node of both, and RESULT lines in microseconds per node.

    `load(path)` reads our file back; `node_key` is the JSON key each of our nodes writes once;
    `forest` is the fitted scikit-learn forest; `rows` the training row count."""
    import joblib

    with tempfile.TemporaryDirectory() as folder:
        path, peer_path = folder + "/m.json", folder + "/rf.joblib"
        t_save, _ = timed(lambda: model.save(path))
        t_load, _ = timed(lambda: load(path))
        p_save, _ = timed(lambda: joblib.dump(forest, peer_path))
        p_load, _ = timed(lambda: joblib.load(peer_path))
        size, peer_size = os.path.getsize(path), os.path.getsize(peer_path)
        with open(path) as f:
            nodes = len(re.findall(node_key, f.read()))
    peer_nodes = sum(t.tree_.node_count for t in forest.estimators_)
    print(f"# file {size / 1e6:.1f} MB ({size / rows:.0f} bytes per training row), {nodes} nodes "
          f"({size / nodes:.0f} bytes per node); save {size / 1e6 / t_save:.0f} MB/s ({t_save / nodes * 1e9:.0f} "
          f"ns/node), load {size / 1e6 / t_load:.0f} MB/s ({t_load / nodes * 1e9:.0f} ns/node); joblib "
          f"{peer_size / 1e6:.2f} MB, {peer_nodes} nodes ({peer_size / peer_nodes:.0f} bytes per node), save "
          f"{p_save / peer_nodes * 1e9:.0f} ns/node, load {p_load / peer_nodes * 1e9:.0f} ns/node", flush=True)
    for step, ours, peer in (("save", t_save, p_save), ("load", t_load, p_load)):
        print(f"RESULT workload={workload}_{step}_us_per_node ours_s={ours / nodes * 1e6:.4f} "
              f"peer_s={peer / peer_nodes * 1e6:.4f} ratio={(ours / nodes) / (peer / peer_nodes):.4f} "
              f"ours_score=0 peer_score=0 peer=joblib", flush=True)
