"""A plain configure on a machine without GoogleTest or libmosquitto builds the daemon and skiff:
the packages are hidden from CMake (pkg-config reads a directory without libmosquitto's file;
find_package is told GTest is not there), as on a board's build host."""
import os
import pathlib
import shutil
import subprocess

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]


def pkg_config_dir_without(tmp_path, hidden_prefix):
    """A pkg-config directory with every module of this machine but those starting with
    `hidden_prefix`."""
    search = subprocess.run(["pkg-config", "--variable", "pc_path", "pkg-config"],
                            capture_output=True, text=True, check=True).stdout.strip()
    target = tmp_path / "pkgconfig"
    target.mkdir()
    for directory in search.split(":"):
        for pc in pathlib.Path(directory).glob("*.pc") if os.path.isdir(directory) else []:
            if not pc.name.startswith(hidden_prefix) and not (target / pc.name).exists():
                shutil.copy(pc, target / pc.name)
    return target


def configure(tmp_path, *options):
    env = dict(os.environ, PKG_CONFIG_LIBDIR=str(pkg_config_dir_without(tmp_path, "libmosquitto")))
    build = tmp_path / "build"
    return build, env, subprocess.run(
        ["cmake", "-S", str(REPO), "-B", str(build), "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
         "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON", *options],
        capture_output=True, text=True, env=env)


def test_a_plain_configure_without_the_packages_builds_the_daemon_and_skiff(tmp_path):
    build, env, result = configure(tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "libmosquitto (>= 2.0) not found: MQTT not built" in result.stdout
    assert "GoogleTest not found: TESTS not built" in result.stdout
    targets = subprocess.run(["cmake", "--build", str(build), "--target", "help"],
                             capture_output=True, text=True, env=env, check=True).stdout
    names = {line.split()[1] for line in targets.splitlines() if line.startswith("... ")}
    assert {"halyard", "skiff"} <= names
    assert not {"halyard-mqtt", "unit_tests", "mqtt_unit_tests"} & names
    built = subprocess.run(["cmake", "--build", str(build), "-j4", "--target", "halyard", "skiff"],
                           capture_output=True, text=True, env=env)
    assert built.returncode == 0, built.stdout[-3000:] + built.stderr[-3000:]
    for program in ("halyard", "skiff"):
        assert os.access(build / program, os.X_OK)


@pytest.mark.parametrize("option, message", [
    ("-DHALYARD_MQTT=ON", "HALYARD_MQTT=ON needs libmosquitto (>= 2.0), which was not found"),
    ("-DHALYARD_TESTS=ON", "HALYARD_TESTS=ON needs GoogleTest, which was not found"),
])
def test_asking_for_a_part_whose_package_is_missing_fails_the_configure(tmp_path, option, message):
    _, _, result = configure(tmp_path, option)
    assert result.returncode != 0
    assert message in result.stderr


def test_off_leaves_a_part_out_without_looking_for_its_package(tmp_path):
    _, _, result = configure(tmp_path, "-DHALYARD_MQTT=OFF", "-DHALYARD_TESTS=OFF")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "not found" not in result.stdout
