#!/usr/bin/python3
"""A FUSE passthrough that refuses to rename a file while it is open
(EBUSY), as a Samba share through a FUSE client does, and lets go of a
closed file a moment after the close. Run with Debian's
python3 (python3-fusepy): busy_rename_fs.py FOLDER MOUNTPOINT; it stays in
the foreground until unmounted."""
import errno
import os
import sys
import threading
import time

from fusepy import FUSE, FuseOSError, Operations


class BusyRename(Operations):
    def __init__(self, root):
        self.root = root
        self.open_files = {}  # open handle -> its path
        self.guard = threading.Lock()

    def real(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def __call__(self, op, *args):
        try:
            return super().__call__(op, *args)
        except OSError as failure:
            raise FuseOSError(failure.errno or errno.EIO)

    def opened(self, path, fd):
        with self.guard:
            self.open_files[fd] = path
        return fd

    def getattr(self, path, fh=None):
        info = os.lstat(self.real(path))
        return {key: getattr(info, key) for key in ("st_mode", "st_nlink", "st_uid", "st_gid",
                                                     "st_size", "st_atime", "st_mtime", "st_ctime",
                                                     "st_blocks")}

    def access(self, path, mode):
        if not os.access(self.real(path), mode):
            raise FuseOSError(errno.EACCES)

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self.real(path))

    def statfs(self, path):
        info = os.statvfs(self.real(path))
        return {key: getattr(info, key) for key in ("f_bavail", "f_bfree", "f_blocks", "f_bsize",
                                                     "f_favail", "f_ffree", "f_files", "f_flag",
                                                     "f_frsize", "f_namemax")}

    def mkdir(self, path, mode):
        os.mkdir(self.real(path), mode)

    def chmod(self, path, mode):
        os.chmod(self.real(path), mode)

    def chown(self, path, uid, gid):
        os.chown(self.real(path), uid, gid)

    def utimens(self, path, times=None):
        os.utime(self.real(path), times)

    def create(self, path, mode, fi=None):
        fd = os.open(self.real(path), os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)
        return self.opened(path, fd)

    def open(self, path, flags):
        return self.opened(path, os.open(self.real(path), flags))

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        return os.pwrite(fh, data, offset)

    def truncate(self, path, length, fh=None):
        os.truncate(self.real(path), length)

    def fsync(self, path, datasync, fh):
        os.fsync(fh)

    def release(self, path, fh):
        # The kernel sends this after close has returned; a client whose
        # server takes a moment to let go is met at once by the rename.
        time.sleep(0.05)
        os.close(fh)
        with self.guard:
            del self.open_files[fh]

    def rename(self, old, new):
        with self.guard:
            if old in self.open_files.values():
                raise FuseOSError(errno.EBUSY)
            os.rename(self.real(old), self.real(new))
            # What was open inside a folder renamed is open under its new name.
            for fh, path in self.open_files.items():
                if path.startswith(old + "/"):
                    self.open_files[fh] = new + path[len(old):]

    def unlink(self, path):
        os.unlink(self.real(path))

    def rmdir(self, path):
        os.rmdir(self.real(path))


if __name__ == "__main__":
    FUSE(BusyRename(sys.argv[1]), sys.argv[2], foreground=True, allow_other=True, )
