#!/usr/bin/env python3
"""Starts the FastCGI workers of the package's systemd units inside a chroot, as systemd would.

    unit_workers.py ROOT COUNT LOG_PREFIX

A chroot has no systemd, so this does what the two units say: the listening socket of
tabloom-fastcgi.socket (ListenStream, SocketUser, SocketGroup, SocketMode, DirectoryMode), and
COUNT instances of tabloom-fastcgi@.service (ExecStart, User, Group, WorkingDirectory, the
Environment lines, the socket as standard input, standard output to /dev/null), each with its
standard error in LOG_PREFIX<n>.log. Users and groups are those of the chroot. Prints the
workers' PIDs, one a line, and leaves them running: the caller ends them by PID.
"""
import os
import shlex
import socket
import sys

UNITS = "usr/lib/systemd/system"


def read_unit(path):
    """The unit's settings: name -> list of values, in order, comments left out."""
    settings = {}
    with open(path, encoding="utf-8") as unit:
        for line in unit:
            line = line.strip()
            if not line or line[0] in "#;[" or "=" not in line:
                continue
            name, value = line.split("=", 1)
            settings.setdefault(name.strip(), []).append(value.strip())
    return settings


def one(settings, name):
    values = settings.get(name)
    if not values:
        sys.exit(f"unit_workers: the unit has no {name}=")
    return values[-1]


def chroot_ids(root, user, group):
    """uid and gid of the chroot's user and group, from its own files (not the host's)."""
    def lookup(path, name):
        with open(os.path.join(root, path), encoding="utf-8") as table:
            for line in table:
                fields = line.split(":")
                if fields[0] == name:
                    return int(fields[2])
        sys.exit(f"unit_workers: no {name} in the chroot's /{path}")
    return lookup("etc/passwd", user), lookup("etc/group", group)


def main():
    root, count, log_prefix = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    sock_unit = read_unit(os.path.join(root, UNITS, "tabloom-fastcgi.socket"))
    service = read_unit(os.path.join(root, UNITS, "tabloom-fastcgi@.service"))

    path = one(sock_unit, "ListenStream")
    socket_uid, socket_gid = chroot_ids(root, one(sock_unit, "SocketUser"),
                                        one(sock_unit, "SocketGroup"))
    host_path = root + path
    folder = os.path.dirname(host_path)
    os.makedirs(folder, mode=int(one(sock_unit, "DirectoryMode"), 8), exist_ok=True)
    if os.path.exists(host_path):
        os.unlink(host_path)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(host_path)
    os.chown(host_path, socket_uid, socket_gid)
    os.chmod(host_path, int(one(sock_unit, "SocketMode"), 8))
    listener.listen(128)

    argv = shlex.split(one(service, "ExecStart"))
    uid, gid = chroot_ids(root, one(service, "User"), one(service, "Group"))
    folder = one(service, "WorkingDirectory")
    # systemd's own environment for a system service, then the unit's lines.
    env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C"}
    for line in service.get("Environment", []):
        for assignment in shlex.split(line):
            name, value = assignment.split("=", 1)
            env[name] = value
    for instance in range(1, count + 1):
        env_i = dict(env)
        pid = os.fork()
        if pid == 0:
            try:
                log = os.open(f"{log_prefix}{instance}.log",
                              os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
                null = os.open("/dev/null", os.O_WRONLY)
                os.dup2(listener.fileno(), 0)
                os.dup2(null, 1)
                os.dup2(log, 2)
                os.closerange(3, 1024)
                os.chroot(root)
                os.setgroups([])
                os.setgid(gid)
                os.setuid(uid)
                os.chdir(folder)
                os.execve(argv[0], argv, env_i)
            finally:
                os._exit(127)
        print(pid, flush=True)


if __name__ == "__main__":
    main()
