"""UDP ports for the tests that run a program of ours from Python."""
import random
import socket


def udp_port_free(port):
    """Whether nothing holds the UDP port on any local address."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind(("0.0.0.0", port))
            return True
        except OSError:
            return False


def free_udp_port():
    """A free port below the systems' ranges of ports given out for the
    asking (Linux from 32768, Windows from 49152): one freed here is not
    taken at once by a socket the program opens for itself (on Windows its
    wake-ups are loopback sockets)."""
    for _ in range(1000):
        port = random.randrange(20000, 32000)
        if udp_port_free(port):
            return port
    raise AssertionError("no free UDP port")
