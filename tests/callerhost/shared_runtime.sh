#!/usr/bin/env bash
# shared_runtime.sh FILE...: each file (a command module, the HTTP transport,
# moncli) needs the system's shared C++ runtime and defines none of the
# runtime's own symbols (operator new and delete, exceptions and the
# unwinder, std::terminate): a private copy would split one process between
# two allocators and two unwinders.
set -euo pipefail
own='^(__cxa_|__gxx_personality|_Unwind_|_Zn[wa][jm]|_Zd[la]Pv|_ZSt9terminatev|_ZSt17__throw_bad_allocv|_ZSt20__throw_length_errorPKc)'
failed=0
for file in "$@"; do
    if ! readelf -d "$file" | grep -q 'NEEDED.*\[libstdc++\.so\.6\]'; then
        echo "FAIL: $file does not need libstdc++.so.6" >&2
        failed=1
    fi
    # The full symbol table where there is one (locals too), else the dynamic one.
    symbols=$(nm --defined-only "$file" 2>/dev/null || nm -D --defined-only "$file")
    if defined=$(awk '{print $NF}' <<<"$symbols" | grep -E "$own"); then
        echo "FAIL: $file defines the C++ runtime's own symbols:" >&2
        head -5 <<<"$defined" | sed 's/^/    /' >&2
        failed=1
    fi
done
((failed == 0)) && echo "$# files share the system's C++ runtime"
exit $failed
