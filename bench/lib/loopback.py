"""Addresses and ports on 127.0.0.0/8 for a benchmark's services."""

import socket

from processes import BenchError


def port_taken(host, port):
    """True when something accepts TCP connections on host:port."""
    try:
        with socket.create_connection((host, port), timeout=1):
            return True
    except OSError:
        return False


def free_ports(count, host="127.0.0.1"):
    """count distinct ports on host that were free a moment ago.

    Another program may take one before the caller binds it: a server given
    one of them must fail when its bind does, and the caller must check that
    it answers.
    """
    sockets = [socket.socket() for _ in range(count)]
    try:
        for s in sockets:
            s.bind((host, 0))
        return [s.getsockname()[1] for s in sockets]
    finally:
        for s in sockets:
            s.close()


def free_address(ports, first):
    """The first 127.0.0.N (N in 2..99, from first on, wrapping) where
    nothing listens on any of ports: for services whose ports the daemon
    fixes. Raises BenchError when every address is taken.
    """
    for tries in range(98):
        address = f"127.0.0.{2 + (first - 2 + tries) % 98}"
        if not any(port_taken(address, port) for port in ports):
            return address
    raise BenchError(
        f"no free 127.0.0.N for ports {' and '.join(map(str, ports))}")
