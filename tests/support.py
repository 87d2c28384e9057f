"""What the Python test suites share."""
import atexit
import os
import shutil
import tempfile

_COPIES = {}


def tool_anyone_may_run(tool):
    """A copy of tool that the unprivileged user may run, wherever the build
    tree lies (a clone under /root is closed to others); removed at exit."""
    if tool not in _COPIES:
        folder = tempfile.mkdtemp(prefix="ensure-pair-tool-")
        os.chmod(folder, 0o755)
        _COPIES[tool] = os.path.join(folder, os.path.basename(tool))
        shutil.copy2(tool, _COPIES[tool])
        os.chmod(_COPIES[tool], 0o755)
        atexit.register(shutil.rmtree, folder, True)
    return _COPIES[tool]


def read_folder(path):
    """Every file in path with its bytes."""
    result = {}
    for name in os.listdir(path):
        with open(os.path.join(path, name), "rb") as f:
            result[name] = f.read()
    return result
