#!/bin/sh
# SPDX-License-Identifier: MIT
# Test hook: records each call (action, information file, and the address
# the file holds as the hook runs) on the client side of the lab, the way a
# site's hook would see it.
ip=$(sed -n "s/^IPADDR='\(.*\)'$/\1/p" "$1" 2>/dev/null)
printf '%s %s %s\n' "$2" "$1" "$ip" >> /var/tmp/hook.calls
