#!/bin/sh
# Test hook: records each call (action and information file) on the client
# side of the lab, the way a site's hook would see it.
printf '%s %s\n' "$2" "$1" >> /var/tmp/hook.calls
