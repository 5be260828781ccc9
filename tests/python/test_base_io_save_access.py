"""tervalon.io.save does to a file only what a program writing it in place may do: the kernel
decides, when the file is opened for writing, whether the save goes ahead; what it is (one
file under several names, its owner, mode, ACL and attributes, a link's target) stays; and a
killed save leaves nothing behind.

Each case is compared with what the kernel lets a plain write in place do to the same target
(``os.open(target, os.O_WRONLY | os.O_CREAT)``: C's fopen without truncating), by root and by
an unprivileged user in a child process."""

import copy
import errno
import hashlib
import json
import os
import pathlib
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile

import pytest

import tervalon
from saved_data import make_data

NOBODY = 65534
OTHER = 4321  # a user that owns nothing else

# What a save writes: the target, and an OBJ file's material and texture beside it.
_FORMATS = [("png", "image"), ("tiff", "pages"), ("tvl", "image"), ("ply", "cloud"), ("pcd", "cloud"),
            ("xyz", "cloud"), ("ply", "mesh"), ("obj", "mesh"), ("stl", "mesh"), ("off", "mesh"),
            ("obj", "textured mesh")]

HERE = os.path.dirname(os.path.abspath(__file__))

# Runs as the user that saves: for each case, asks the kernel whether each file of the save may
# be opened for writing, then saves the new data and says what happened.
_CHILD = r"""
import json, os, sys
sys.path.insert(0, sys.argv[3])
import tervalon
from saved_data import make_data
user, plan = int(sys.argv[1]), json.load(open(sys.argv[2]))
if user != os.geteuid():
    os.setgroups([])
    os.setgid(user)
    os.setuid(user)
outcomes = {}
for key, case in plan.items():
    refused = None
    for path in case["files"]:
        try:
            os.close(os.open(path, os.O_WRONLY | os.O_CREAT))
        except OSError as error:
            refused = refused or error.errno
    data = make_data(case["kind"], 1, case["spare"])
    tervalon.io.save(data, os.path.join(case["reference"], os.path.basename(case["target"])))
    try:
        tervalon.io.save(data, case["target"])
        error = None
    except tervalon.IOError as failure:
        error = str(failure)
    outcomes[key] = {"refused": refused, "error": error}
print(json.dumps(outcomes))
"""


def _acl(*entries):
    """The bytes of a POSIX ACL, as the kernel keeps it in system.posix_acl_access."""
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", tag, perm, ident) for tag, perm, ident in entries)


_ANY = 0xFFFFFFFF
# Group -, daemon (1) may read and write: a save that drops it leaves the group with the mask's rights.
_DAEMON_ACL = _acl((0x01, 6, _ANY), (0x02, 6, 1), (0x04, 0, _ANY), (0x10, 6, _ANY), (0x20, 0, _ANY))


def _own(path, user, mode=None):
    os.chown(path, user, user, follow_symlinks=False)
    if mode is not None:
        os.chmod(path, mode)


# Each case turns a folder holding the files of a save (made by an earlier save) into the
# fixture: folder(folder, saver, other) and file(folder, name, saver, other).
def _read_only(folder, name, saver, other):
    _own(folder / name, saver, 0o444)


def _another_users(folder, name, saver, other):
    _own(folder / name, other, 0o644)


def _shared_in_sticky_folder(folder, name, saver, other):
    _own(folder / name, other, 0o666)


def _hard_link(folder, name, saver, other):
    os.link(folder / name, folder / f"alias-{name}")


def _attribute(folder, name, saver, other):
    os.setxattr(folder / name, "user.note", b"kept")


def _acl_entries(folder, name, saver, other):
    os.setxattr(folder / name, "system.posix_acl_access", _DAEMON_ACL)


def _symbolic_link(folder, name, saver, other):
    # Each file in a folder of its own: an OBJ file's material is not where the OBJ file is.
    real = folder / f"real-{name}"
    real.mkdir()
    _own(real, saver, 0o755)
    os.rename(folder / name, real / name)
    os.symlink(f"{real.name}/{name}", folder / name)
    _own(folder / name, saver)


def _closed_folder_file(folder, name, saver, other):
    _own(folder / name, saver, 0o644)


def _link_loop(folder, name, saver, other):
    if name.startswith("old."):
        os.remove(folder / name)
        os.symlink(f"loop-{name}", folder / name)
        os.symlink(name, folder / f"loop-{name}")


_CASES = {
    # case: (file, folder owner, folder mode)
    "read-only file": (_read_only, "saver", 0o755),
    "another user's file": (_another_users, "saver", 0o755),
    "another user's 0666 file in a sticky folder": (_shared_in_sticky_folder, "other", 0o1777),
    "hard link": (_hard_link, "saver", 0o755),
    "extended attribute": (_attribute, "saver", 0o755),
    "ACL": (_acl_entries, "saver", 0o755),
    "symbolic link": (_symbolic_link, "saver", 0o755),
    "writable file in a closed folder": (_closed_folder_file, "other", 0o755),
    "symbolic link loop": (_link_loop, "saver", 0o755),
}


def _snapshot(folder):
    """What each entry under `folder` is, and its contents' digest."""
    entries = {}
    for path in sorted(folder.rglob("*")):
        status = path.lstat()
        entry = {"uid": status.st_uid, "gid": status.st_gid, "mode": stat.S_IMODE(status.st_mode),
                 "kind": stat.S_IFMT(status.st_mode), "links": status.st_nlink}
        if path.is_symlink():
            entry["to"] = os.readlink(path)
        elif path.is_file():
            entry["attributes"] = {n: os.getxattr(path, n, follow_symlinks=False)
                                   for n in os.listxattr(path, follow_symlinks=False)}
            entry["digest"] = hashlib.sha1(path.read_bytes()).hexdigest()
        entries[str(path.relative_to(folder))] = entry
    return entries


def _digest(path):
    return hashlib.sha1(path.read_bytes()).hexdigest()


@pytest.fixture(scope="module")
def saves():
    """For each saving user (root, nobody): every case in every format, the snapshots of its
    folder before and after, and what the child reported."""
    if os.geteuid() != 0:
        pytest.skip("the fixtures belong to several users: only root can make them")
    root = tempfile.mkdtemp(prefix="tervalon-save-access-")
    os.chmod(root, 0o755)
    results = {}
    try:
        for saver, other in [(0, OTHER), (NOBODY, 0)]:
            base = os.path.join(root, str(saver))
            plan, folders = {}, {}
            for case, (change, folder_owner, folder_mode) in _CASES.items():
                for extension, kind in _FORMATS:
                    key = f"{case}|{extension}-{kind}"
                    folder = pathlib.Path(base, case, f"{extension}-{kind}")
                    spare, reference = pathlib.Path(base, "spare", key), pathlib.Path(base, "reference", key)
                    for made in (folder, spare, reference):
                        made.mkdir(parents=True)
                        _own(made, saver, 0o755)
                    tervalon.io.save(make_data(kind, 0, str(spare)), folder / f"old.{extension}")
                    for name in sorted(p.name for p in folder.iterdir()):
                        _own(folder / name, saver, 0o644)
                        change(folder, name, saver, other)
                    _own(folder, saver if folder_owner == "saver" else other, folder_mode)
                    files = [str(folder / name) for name in sorted(p.name for p in folder.iterdir())
                             if name.startswith("old")]
                    plan[key] = {"target": str(folder / f"old.{extension}"), "files": files, "kind": kind,
                                 "spare": str(spare), "reference": str(reference)}
                    folders[key] = (folder, reference, _snapshot(folder))
            plan_file = os.path.join(base, "plan.json")
            with open(plan_file, "w") as stream:
                json.dump(plan, stream)
            run = subprocess.run([sys.executable, "-c", _CHILD, str(saver), plan_file, HERE], capture_output=True,
                                 text=True, timeout=300, cwd=root)
            assert run.returncode == 0, run.stderr
            outcomes = json.loads(run.stdout)
            for key, (folder, reference, before) in folders.items():
                results[(saver, key)] = (folder, reference, before, _snapshot(folder), outcomes[key])
        yield results
    finally:
        shutil.rmtree(root, ignore_errors=True)


def _expected_after(folder, reference, before, outcome):
    """The folder as a write in place leaves it: where the kernel refused, as it was; where it
    let the file be opened, each file of the save (under each of its names) holds the new
    contents and is otherwise what it was."""
    if outcome["refused"]:
        return before
    expected = copy.deepcopy(before)
    for written in reference.iterdir():
        for entry, description in expected.items():
            if "digest" in description and (folder / entry).samefile(folder / written.name):
                description["digest"] = _digest(written)
    return expected


@pytest.mark.parametrize("saver", [0, NOBODY], ids=["root", "nobody"])
@pytest.mark.parametrize("case", list(_CASES))
def test_save_does_what_a_write_in_place_may_do(saves, saver, case):
    mismatches = []
    for extension, kind in _FORMATS:
        key = f"{case}|{extension}-{kind}"
        folder, reference, before, after, outcome = saves[(saver, key)]
        refused = outcome["refused"]
        if refused is None and outcome["error"] is not None:
            mismatches.append(f"{key}: refused ({outcome['error']}) where a write in place may write")
        elif refused is not None:
            reason = "too many levels of symbolic links" if refused == errno.ELOOP else os.strerror(refused)
            if outcome["error"] is None or not outcome["error"].endswith(reason):
                mismatches.append(f"{key}: {outcome['error']} where a write in place is refused ({reason})")
        expected = _expected_after(folder, reference, before, outcome)
        for entry in sorted(set(expected) | set(after)):
            if expected.get(entry) != after.get(entry):
                mismatches.append(f"{key}: {entry} is {after.get(entry)}, expected {expected.get(entry)}")
    assert mismatches == []


# Killed by the signal of the file-size limit while it writes, as SIGKILL or a power loss would
# stop it: a save left its private scratch folder, with the partial file, beside the target
# for good.
_KILLED = r"""
import os, resource, signal, sys
import numpy as np
import tervalon
folder, extension, kind = sys.argv[1:4]
rng = np.random.default_rng(2)
data = {"image": lambda: tervalon.SharedImageSet(rng.integers(0, 256, (700, 700, 3), dtype=np.uint8)),
        "cloud": lambda: tervalon.PointCloud(rng.random((60000, 3))),
        "mesh": lambda: tervalon.Mesh(rng.random((30000, 3)), rng.integers(0, 30000, (60000, 3)))}[kind]()
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
resource.setrlimit(resource.RLIMIT_FSIZE, (65536, resource.RLIM_INFINITY))
tervalon.io.save(data, os.path.join(folder, "old." + extension))
"""

_KILLED_FORMATS = [("png", "image"), ("tvl", "image"), ("ply", "cloud"), ("pcd", "cloud"), ("xyz", "cloud"),
                   ("obj", "mesh"), ("stl", "mesh"), ("off", "mesh")]


@pytest.mark.parametrize("extension, kind", _KILLED_FORMATS, ids=[f"{e}-{k}" for e, k in _KILLED_FORMATS])
def test_killed_save_leaves_nothing_that_outlives_the_next_save(tmp_path, extension, kind):
    old = tmp_path / f"old.{extension}"
    old.write_bytes(b"old contents")
    run = subprocess.run([sys.executable, "-c", _KILLED, str(tmp_path), extension, kind], capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == -signal.SIGXFSZ, run.stderr
    assert old.read_bytes() == b"old contents"
    tervalon.io.save(make_data("image", 3, str(tmp_path)), tmp_path / "next.png")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["next.png", old.name]


def _protected(setting):
    """Sets the sysctl `setting` (fs.protected_*) to 1, as most systems have it, until the
    returned function puts it back; skips the test where it cannot be set."""
    control = pathlib.Path("/proc/sys/fs") / setting
    try:
        before = control.read_text()
        control.write_text("1")
    except OSError as error:
        pytest.skip(f"fs.{setting} cannot be set here: {error}")
    return lambda: control.write_text(before)


def _planted_link(shared, secret):
    os.symlink(secret, shared / "x.png")
    os.chown(shared / "x.png", NOBODY, NOBODY, follow_symlinks=False)


def _planted_file(shared, secret):
    (shared / "x.png").write_bytes(b"nobody's")
    os.chown(shared / "x.png", NOBODY, NOBODY)


# In a sticky folder that everyone may write into, another user's link to a private file of
# root's, or another user's file: root's save replaced root's file, or wrote the planted one,
# where the kernel refuses to open either for writing.
@pytest.mark.parametrize("setting, plant", [("protected_symlinks", _planted_link), ("protected_regular", _planted_file)],
                         ids=["link", "file"])
def test_planted_files_the_kernel_protects_are_not_written(tmp_path, setting, plant):
    if os.geteuid() != 0:
        pytest.skip("the planted file belongs to another user: only root can make it")
    shared, private = tmp_path / "shared", tmp_path / "private"
    shared.mkdir()
    shared.chmod(0o1777)
    private.mkdir()
    secret = private / "secret.png"
    secret.write_bytes(b"root's")
    secret.chmod(0o600)
    plant(shared, secret)
    target = shared / "x.png"
    before = (os.readlink(target) if target.is_symlink() else target.read_bytes()), secret.read_bytes()
    restore = _protected(setting)
    try:
        with pytest.raises(PermissionError):
            os.open(target, os.O_WRONLY | os.O_CREAT)
        with pytest.raises(tervalon.IOError, match=f"^Could not save {target}: Permission denied$"):
            tervalon.io.save(make_data("image", 1, str(tmp_path)), target)
    finally:
        restore()
    assert ((os.readlink(target) if target.is_symlink() else target.read_bytes()), secret.read_bytes()) == before
    assert [p.name for p in shared.iterdir()] == ["x.png"]
