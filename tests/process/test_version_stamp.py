"""The version stamp the build writes (src/version/stamp.cmake): it follows
the checkout's commit at every build, and is left untouched while nothing
changed, so an unchanged stamp rebuilds nothing."""
import os
import re
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "src", "version", "stamp.cmake")


def git(repo, *args):
    done = subprocess.run(["git", "-C", repo, "-c", "user.name=t", "-c", "user.email=t@t", *args],
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def stamp(repo, out):
    done = subprocess.run(["cmake", f"-DSOURCE_DIR={repo}", f"-DOUTPUT={out}", "-P", SCRIPT],
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    with open(out) as fh:
        text = fh.read()
    version = re.search(r'kFullVersion\[\] = "([^"]*)"', text).group(1)
    commit = re.search(r'kCommit\[\] = "([^"]*)"', text).group(1)
    return version, commit


def test_stamp_follows_commits_and_is_rewritten_only_on_change(tmp_path):
    repo = str(tmp_path / "repo")
    os.makedirs(repo)
    git(repo, "init", "-q")
    (tmp_path / "repo" / "VERSION").write_text("1.2.3-rc1\n")
    git(repo, "add", "VERSION")
    git(repo, "commit", "-q", "-m", "one")
    out = str(tmp_path / "stamp.cc")

    assert stamp(repo, out) == ("1.2.3-rc1", git(repo, "rev-parse", "--short=7", "HEAD"))
    first_mtime = os.stat(out).st_mtime_ns
    os.utime(out, ns=(first_mtime - 10**9, first_mtime - 10**9))
    stamp(repo, out)
    assert os.stat(out).st_mtime_ns == first_mtime - 10**9, "an unchanged stamp must not be rewritten"

    git(repo, "commit", "-q", "--allow-empty", "-m", "two")
    assert stamp(repo, out)[1] == git(repo, "rev-parse", "--short=7", "HEAD")

    (tmp_path / "repo" / "VERSION").write_text('2.0.0"+x\n')
    assert stamp(repo, out)[0] == "2.0.0+x"  # nothing that could break the C string


def test_stamp_outside_a_checkout_has_no_commit(tmp_path):
    (tmp_path / "VERSION").write_text("0.9.0\n")
    out = str(tmp_path / "stamp.cc")
    # git must not find a checkout above the folder either.
    env = dict(os.environ, GIT_CEILING_DIRECTORIES=str(tmp_path.parent))
    done = subprocess.run(["cmake", f"-DSOURCE_DIR={tmp_path}", f"-DOUTPUT={out}", "-P", SCRIPT],
                          capture_output=True, text=True, timeout=30, env=env)
    assert done.returncode == 0, done.stderr
    with open(out) as fh:
        assert 'kCommit[] = ""' in fh.read()
