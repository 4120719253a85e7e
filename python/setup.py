"""The wheel holds a compiled module, so it is tagged for a platform (any Python 3, whose ctypes loads it; no
Python ABI of its own). A module that carries its own FFmpeg needs only the C library (and zlib) of the system:
its wheel is tagged manylinux for the newest glibc symbol version its binaries ask for, on their machine,
whatever machine packs it."""
import glob
import os
import re

from setuptools import setup

try:  # setuptools has its own since 70.1; older ones use the wheel package's
    from setuptools.command.bdist_wheel import bdist_wheel
except ImportError:
    from wheel.bdist_wheel import bdist_wheel  # type: ignore[no-redef]

ELF_MACHINES = {0x3E: "x86_64", 0xB7: "aarch64"}


def glibc_floor(files: list[str]) -> tuple[int, int, str]:
    """The newest GLIBC_x.y the files' symbol versions name, and the machine their ELF headers give."""
    newest, machine = (2, 0), ""
    for path in files:
        with open(path, "rb") as f:
            data = f.read()
        machine = ELF_MACHINES[int.from_bytes(data[18:20], "little")]
        for m in re.finditer(rb"GLIBC_(\d+)\.(\d+)", data):
            newest = max(newest, (int(m[1]), int(m[2])))
    return newest[0], newest[1], machine


class platform_wheel(bdist_wheel):
    def finalize_options(self) -> None:
        super().finalize_options()
        self.root_is_pure = False

    def get_tag(self) -> tuple[str, str, str]:
        _, _, plat = super().get_tag()
        package = os.path.join(os.path.dirname(__file__) or ".", "audioextract")
        if glob.glob(os.path.join(package, "libavformat_*.so.*")):
            major, minor, machine = glibc_floor(glob.glob(os.path.join(package, "*.so*")))
            plat = f"manylinux_{major}_{minor}_{machine}"
        return "py3", "none", plat


setup(cmdclass={"bdist_wheel": platform_wheel})
