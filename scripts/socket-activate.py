#!/usr/bin/env python3
"""Starts a service the way systemd starts it for its socket unit, for a
test: makes the listening socket that the .socket unit describes
(ListenStream=ADDRESS:PORT, BindToDevice=, NoDelay=), then runs the .service
unit's ExecStart= with its Environment= and the socket as descriptor 3
(LISTEN_FDS=1, LISTEN_PID). Prints the service's pid and exits; the
service runs on.
   socket-activate.py UNIT.socket UNIT.service"""
import os
import shlex
import socket
import sys


def keys(path):
    out = {}
    for line in open(path):
        line = line.strip()
        if line and not line.startswith(("#", ";", "[")) and "=" in line:
            k, v = line.split("=", 1)
            out.setdefault(k.strip(), []).append(v.strip())
    return out


sock_unit, service_unit = keys(sys.argv[1]), keys(sys.argv[2])
streams = sock_unit.get("ListenStream", [])
if len(streams) != 1:
    sys.exit("socket-activate: one ListenStream= expected, not %r" % streams)
host, _, port = streams[0].rpartition(":")
if not host or host.startswith("["):
    sys.exit("socket-activate: an IPv4 ADDRESS:PORT expected, not %r" % streams[0])
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
for dev in sock_unit.get("BindToDevice", []):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, dev.encode())
if sock_unit.get("NoDelay", ["false"])[-1] in ("true", "yes", "1"):
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
s.bind((host, int(port)))
s.listen(socket.SOMAXCONN)

env = dict(os.environ)
for e in service_unit.get("Environment", []):
    for item in shlex.split(e):
        k, _, v = item.partition("=")
        env[k] = v
argv = shlex.split(service_unit["ExecStart"][-1])
pid = os.fork()
if pid == 0:
    if s.fileno() != 3:
        os.dup2(s.fileno(), 3)
    os.set_inheritable(3, True)  # dup2 onto itself keeps close-on-exec
    os.closerange(4, 1024)
    env["LISTEN_FDS"] = "1"
    env["LISTEN_PID"] = str(os.getpid())
    devnull = os.open(os.devnull, os.O_RDWR)
    os.dup2(devnull, 0)
    os.execve(argv[0], argv, env)
print(pid)
