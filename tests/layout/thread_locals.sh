#!/bin/sh
# The thread-locals of a library loaded with dlopen fit the room the C library
# keeps for such libraries in its static TLS block (512 bytes unless tuned):
# past it each access to one is a call into the dynamic linker.
#   thread_locals.sh LIBRARY [MOST_BYTES]
library=$1
most=${2:-512}
size=$(readelf -lW "$library" | awk '$1 == "TLS" {print $6}')
size=$(printf '%d' "${size:-0}")
echo "$library: $size thread-local bytes (at most $most)"
[ "$size" -le "$most" ]
