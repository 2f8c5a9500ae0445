#!/usr/bin/env bash
# run.sh WORK_DIR MOLVANE FLOOR TRIVIAL_ORVIK STARTUP_BENCH MAKE_APP MOLVANE_MUSL FREESTANDING [ROUNDS]
# Measures what molvane adds to the start of a runtime launcher, dynamic and
# linked as a static PIE against musl, against a plain-C floor that makes the same system
# calls, a shell wrapper that does the same job, and, as the limit, a
# freestanding runner with no C library: medians of interleaved runs, and
# instruction counts from callgrind where valgrind is installed. Prints
# markdown tables.
set -euo pipefail
work=$1 molvane=$2 floor=$3 trivial=$4 startup_bench=$5 make_app=$6 molvane_musl=$7 freestanding=$8
rounds=${9:-2000}
here=$(cd "$(dirname "$0")" && pwd)

home="$work/home"
rm -rf "$work"
mkdir -p "$home/lib" "$home/bin"
cp "$molvane" "$home/lib/molvane"
cp "$floor" "$home/lib/floor"
cp "$molvane_musl" "$home/lib/molvane-musl"
cp "$freestanding" "$home/lib/freestanding"
cp "$here/wrapper.sh" "$home/lib/wrapper"
cp "$trivial" "$home/bin/orvik"
"$make_app" "$work/app.app"
cp "$work/app.app" "$work/big.app"
truncate -s 1G "$work/big.app"  # sparse: the header, then a hole
# 1 MiB: the runner's one read fills all of its 64 KiB, as with a real archive.
cp "$work/app.app" "$work/mib.app"
head -c $((1 << 20)) /dev/urandom >>"$work/mib.app"
orvik="$home/bin/orvik"
app="$work/app.app"

# instructions COMMAND...: guest instructions of the command and of every
# program it starts, as callgrind counts them. A process that execs never
# exits, so its counts are dumped right before each exec.
instructions() {
    rm -f "$work"/callgrind.*
    valgrind --tool=callgrind --trace-children=yes --dump-before=execv --dump-before=execve \
        --callgrind-out-file="$work/callgrind.%p" "$@" >/dev/null 2>&1
    awk '/^totals:/ { total += $2 } END { print total }' "$work"/callgrind.*
}
# generated_args N: the arguments that startup_bench's "@N" stands for.
generated_args() {
    seq -f 'arg%.0f' 0 $(($1 - 1))
}
have_valgrind=no
command -v valgrind >/dev/null && have_valgrind=yes

# When, on how many cores, under what load: one line, as the other benchmarks print it.
machine_line() { PYTHONPATH=$here PYTHONDONTWRITEBYTECODE=1 python3 -c 'from measured import machine_line; print(machine_line())'; }
echo "Start-up benchmark: $(machine_line)."
echo
echo "Rounds: $rounds, interleaved; times are medians from fork to exit, in µs (10th-90th percentile)."
echo
timings=$("$startup_bench" "$rounds" \
    direct "$orvik" -vesk "$app" :: \
    floor "$home/lib/floor" "$app" :: \
    molvane "$home/lib/molvane" "$app" :: \
    molvane-musl "$home/lib/molvane-musl" "$app" :: \
    freestanding "$home/lib/freestanding" "$app" :: \
    shell "$home/lib/wrapper" "$app")
direct=$(echo "$timings" | awk '$1 == "direct" { print $2 }')

declare -A count
for name in direct floor molvane molvane-musl freestanding shell; do
    count[$name]=-
done
if [ "$have_valgrind" = yes ]; then
    count[direct]=$(instructions "$orvik" -vesk "$app")
    count[floor]=$(instructions "$home/lib/floor" "$app")
    count[molvane]=$(instructions "$home/lib/molvane" "$app")
    count[molvane-musl]=$(instructions "$home/lib/molvane-musl" "$app")
    count[freestanding]=$(instructions "$home/lib/freestanding" "$app")
    count[shell]=$(instructions "$home/lib/wrapper" "$app")
fi

echo "| start | median µs | 10th-90th µs | overhead µs | instructions | overhead instructions |"
echo "|---|---|---|---|---|---|"
echo "$timings" | while read -r name median low high; do
    overhead=$(awk -v m="$median" -v d="$direct" 'BEGIN { printf "%.1f", m - d }')
    extra=-
    [ "${count[$name]}" = - ] || extra=$((count[$name] - count[direct]))
    echo "| $name | $median | $low-$high | $overhead | ${count[$name]} | $extra |"
done
echo
echo "$timings" | awk -v d="$direct" '
    { overhead[$1] = $2 - d }
    END {
        printf "Wall-clock overhead: molvane / floor = %.2f; molvane-musl / floor = %.2f; freestanding / floor = %.2f; shell / molvane = %.1f\n",
            overhead["molvane"] / overhead["floor"], overhead["molvane-musl"] / overhead["floor"],
            overhead["freestanding"] / overhead["floor"], overhead["shell"] / overhead["molvane"]
    }'
if [ "$have_valgrind" = yes ]; then
    awk -v d="${count[direct]}" -v f="${count[floor]}" -v m="${count[molvane]}" -v s="${count[shell]}" \
        -v t="${count[molvane-musl]}" -v l="${count[freestanding]}" 'BEGIN {
        printf "Instruction overhead: molvane / floor = %.3f; molvane-musl / floor = %.3f; freestanding / floor = %.3f; shell / molvane = %.1f\n",
            (m - d) / (f - d), (t - d) / (f - d), (l - d) / (f - d), (s - d) / (m - d)
    }'
fi

echo
echo "Against archive size and argument count (molvane in front of the same launcher; with the 1 MiB archive, every runner):"
echo
sizes=$("$startup_bench" "$((rounds / 2))" \
    small "$home/lib/molvane" "$app" :: \
    sparse-1GiB "$home/lib/molvane" "$work/big.app" :: \
    direct-1MiB "$orvik" -vesk "$work/mib.app" :: \
    floor-1MiB "$home/lib/floor" "$work/mib.app" :: \
    molvane-1MiB "$home/lib/molvane" "$work/mib.app" :: \
    molvane-musl-1MiB "$home/lib/molvane-musl" "$work/mib.app" :: \
    freestanding-1MiB "$home/lib/freestanding" "$work/mib.app" :: \
    direct-1000-args "$orvik" -vesk "$app" @1000 :: \
    molvane-1000-args "$home/lib/molvane" "$app" @1000 :: \
    direct-10000-args "$orvik" -vesk "$app" @10000 :: \
    molvane-10000-args "$home/lib/molvane" "$app" @10000)
echo "| start | median µs | 10th-90th µs | instructions |"
echo "|---|---|---|---|"
echo "$sizes" | while read -r name median low high; do
    counted=-
    if [ "$have_valgrind" = yes ]; then
        case $name in
            small) counted=${count[molvane]} ;;
            sparse-1GiB) counted=$(instructions "$home/lib/molvane" "$work/big.app") ;;
            direct-1MiB) counted=$(instructions "$orvik" -vesk "$work/mib.app") ;;
            *-1MiB) counted=$(instructions "$home/lib/${name%-1MiB}" "$work/mib.app") ;;
            direct-*) counted=$(instructions "$orvik" -vesk "$app" $(generated_args "${name//[!0-9]/}")) ;;
            molvane-*) counted=$(instructions "$home/lib/molvane" "$app" $(generated_args "${name//[!0-9]/}")) ;;
        esac
    fi
    echo "| $name | $median | $low-$high | $counted |"
done
echo
echo "Start-up benchmark done: $(machine_line)."
