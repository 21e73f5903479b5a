#!/usr/bin/env python3
"""The lab's own rule for its Python peers: they run only inside a namespace that
scripts/netlab.sh made, and they send only to loopback or to an address on one of that
namespace's own links. Anything else stops the peer before a packet leaves.
    lab_guard.py ADDRESS...   exit 0 when this process may send to every ADDRESS, else 3"""
import ipaddress
import os
import subprocess
import sys


def inside_own_namespace():
    named = subprocess.run(["ip", "netns", "identify", str(os.getpid())], capture_output=True, text=True)
    return named.returncode == 0 and named.stdout.strip() != ""


def own_networks():
    """The IPv4 networks of this namespace's links, loopback included."""
    shown = subprocess.run(["ip", "-o", "-4", "addr", "show"], capture_output=True, text=True)
    nets = []
    for line in shown.stdout.splitlines():
        fields = line.split()
        if "inet" in fields:
            nets.append(ipaddress.ip_interface(fields[fields.index("inet") + 1]).network)
    return nets


def refusal(addresses):
    """None when sending to every address stays inside this lab namespace, else the reason."""
    if not inside_own_namespace():
        return "not inside a lab namespace (run it with scripts/netlab.sh exec)"
    nets = own_networks()
    for text in addresses:
        try:
            address = ipaddress.ip_address(text)
        except ValueError:
            return "%r is not an IPv4 address" % text
        if address.is_loopback:
            continue
        if address.is_multicast or not any(address in net for net in nets):
            return "%s is not on a link of this lab namespace" % text
    return None


def require(who, addresses):
    reason = refusal(addresses)
    if reason is not None:
        sys.exit("%s: refused: %s" % (who, reason))


if __name__ == "__main__":
    reason = refusal(sys.argv[1:])
    if reason is not None:
        print("lab_guard: refused: " + reason, file=sys.stderr)
        sys.exit(3)
