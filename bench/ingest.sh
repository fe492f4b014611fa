#!/usr/bin/env bash
# The ingest benchmark: P publishers of a 2 Mbit/s H.264 + AAC sample (one
# rtmp_publish_load process), each on a stream of its own, into the media
# server on loopback, recorded and not recorded, beside the floor of
# recording (recording_floor) and nginx-rtmp's "record all". For each P and
# each mode it starts the server afresh, lets the publishers warm up,
# measures a window, stops the publishers and the server, and reads every
# recording back. See bench/README.md.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh

usage() {
    cat <<'EOF'
Usage: bench/ingest.sh [options]

  --publishers "P ..."   publisher counts, one run each per mode ("50 200")
  --modes "M ..."        of "none" (publish_format none), "zpk" (recorded),
                         "floor" (recording_floor writing what zpk took in)
                         and "nginx" (nginx-rtmp, record all), run in this
                         order; all by default
  --rounds N             every mode of every P N times over (1)
  --window S             measured seconds per run (20)
  --warmup S             seconds after the last publisher started (5)
  --threads N            qen's io threads, NUMBER_OF_PROCESSORS, and as many
                         recording lanes, floor threads and nginx workers (4)
  --bitrate KBIT         the publishers' total bitrate (2000)
  --server PATH          the qen binary (build/bench/qen/qen, built)
  --perf                 record qen with perf during each window
  --keep                 keep the recordings (they are removed once checked)
  --build-dir DIR        the Release tree (build/bench)
  --no-build             use the binaries already built there
EOF
}

publisher_counts="50 200"
modes="none zpk floor nginx"
rounds=1
window=20
warmup=5
threads=4
bitrate=2000
server=
use_perf=0
keep=0
build=build/bench
do_build=1
while [ $# -gt 0 ]; do
    case $1 in
        --publishers) publisher_counts=$2; shift 2 ;;
        --modes) modes=$2; shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        --window) window=$2; shift 2 ;;
        --warmup) warmup=$2; shift 2 ;;
        --threads) threads=$2; shift 2 ;;
        --bitrate) bitrate=$2; shift 2 ;;
        --server) server=$2; shift 2 ;;
        --perf) use_perf=1; shift ;;
        --keep) keep=1; shift ;;
        --build-dir) build=$2; shift 2 ;;
        --no-build) do_build=0; shift ;;
        -h|--help) usage; exit 0 ;;
        *) echo "ingest.sh: unknown option $1" >&2; usage >&2; exit 1 ;;
    esac
done

if [ "$do_build" = 1 ]; then
    bench_build "$build" ingest_check qen rtmp_publish_load recording_floor
fi
[ -n "$server" ] || server=$build/qen/qen
check=$build/bench/ingest_check
load=$build/bench/rtmp_publish_load
floor=$build/bench/recording_floor
for program in "$check" "$server" "$load" "$floor"; do
    [ -x "$program" ] || { echo "ingest.sh: $program is not built" >&2; exit 1; }
done
if [ "$use_perf" = 1 ] && ! command -v perf >/dev/null; then
    echo "ingest.sh: --perf needs perf (Debian package linux-perf)" >&2
    exit 1
fi
nginx_module=/usr/lib/nginx/modules/ngx_rtmp_module.so
if [[ " $modes " == *" nginx "* ]] && { ! command -v nginx >/dev/null || [ ! -f "$nginx_module" ]; }; then
    echo "Installing nginx-rtmp, the comparison server"
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
        nginx-light libnginx-mod-rtmp >/dev/null
fi

# Each publisher holds a socket in qen, and qen a file or two per recording.
most=0
for n in $publisher_counts; do [ "$n" -gt "$most" ] && most=$n; done
raise_descriptor_limit $((4 * most + 256)) ingest.sh

make_sample "$build" "$bitrate" 25
sample=$(sample_path "$build" "$bitrate" 25)

work=$(mktemp -d /tmp/qen-ingest.XXXXXX)
echo "Logs: $work"
server_pid=
perf_pid=
load_pid=
cleanup() {
    stop_pid "$perf_pid" INT
    stop_pid "$load_pid" TERM
    stop_pid "$server_pid" TERM
    perf_pid= load_pid= server_pid=
}
trap cleanup EXIT

free_port() {
    "$build/bench/rtmp_load" --free-port
}

ticks() {  # pid...: user + system clock ticks of the processes that still run
    local total=0 pid t
    for pid in "$@"; do
        t=$(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null) || t=0
        total=$((total + t))
    done
    echo "$total"
}
server_ticks() {  # the server and its children (nginx's workers)
    ticks "$server_pid" $(pgrep -P "$server_pid" || true)
}
thread_ticks() {  # pid prefix: user + system clock ticks of its threads whose names begin so
    local total=0 task
    for task in /proc/"$1"/task/*; do
        if [[ $(cat "$task/comm" 2>/dev/null) == "$2"* ]]; then
            total=$((total + $(awk '{ print $14 + $15 }' "$task/stat" 2>/dev/null || echo 0)))
        fi
    done
    echo "$total"
}
status_field() {  # pid key
    awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"
}
await_line() {  # file line: until the load has written the line, or it ends
    until grep -qx "$2" "$1" 2>/dev/null; do
        kill -0 "$load_pid" 2>/dev/null || return 1
        sleep 0.02
    done
}

start_qen() {  # dir port mode
    local dir=$1 port=$2 mode=$3
    write_qen_config "$dir" "$port"
    mkdir -p "$dir/www/live"
    echo "<config><qen_app><publish_format>$mode</publish_format></qen_app></config>" \
        >"$dir/www/live/.flaccess"
    NUMBER_OF_PROCESSORS=$threads "$server" "$dir/qen.xml" >"$dir/server.log" 2>&1 &
    server_pid=$!
    await_listener "$server_pid" "$port" "$dir/server.log" ingest.sh
}

# nginx-rtmp as it is usually run for this: a worker a core it is given,
# every published stream recorded whole into one FLV file.
start_nginx() {  # dir port
    local dir=$1 port=$2
    mkdir -p "$dir/www/live" "$dir/nginx/logs"
    cat >"$dir/nginx.conf" <<CONF
load_module $nginx_module;
daemon off;
worker_processes $threads;
user $(id -un);
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/logs/error.log warn;
events { worker_connections $((2 * most + 256)); }
rtmp {
    server {
        listen 127.0.0.1:$port;
        chunk_size 4096;
        application live {
            live on;
            record all;
            record_path $dir/www/live;
        }
    }
}
CONF
    nginx -p "$dir/nginx" -e "$dir/nginx/logs/error.log" -c "$dir/nginx.conf" \
        >"$dir/server.log" 2>&1 &
    server_pid=$!
    await_listener "$server_pid" "$port" "$dir/server.log" ingest.sh
}

# Plays a recording's FLV copy through ffprobe: no error, and no gap longer
# than half a second between two packets of one stream. Prints
# "PROBE index=... errors=N video=V audio=A max_gap_ms=G".
probe_one() {
    local index=$1 flv=$2 line
    line=$("$check" "$index" "$flv") || true
    echo "$line"
    local errors
    errors=$(ffprobe -v error -show_entries packet=codec_type,dts_time -of csv=p=0 "$flv" \
        2>"$flv.err" | awk -F, -v index_path="$index" '
        $2 != "N/A" {
            if ($1 in last) { gap = ($2 - last[$1]) * 1000; if (gap > max) max = gap }
            last[$1] = $2; count[$1]++
        }
        END {
            printf "PROBE index=%s video=%d audio=%d max_gap_ms=%d\n", index_path,
                count["video"], count["audio"], max
        }')
    echo "$errors errors=$(wc -l <"$flv.err")"
    rm -f "$flv" "$flv.err"
}
export -f probe_one
export check

field() {  # key line...
    sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2" | head -1
}

# The publishers' rate, for a floor run without a recorded run before it:
# the sample's tags over its length.
sample_rate() {
    ffprobe -v error -show_entries format=duration -of csv=p=0 "$sample" |
        awk -v size="$(stat -c %s "$sample")" '{ printf "%.0f", (size - 13) / $1 }'
}

# One run of a server mode: prints its RESULT line.
run_server() {  # run p mode
    local run=$1 p=$2 mode=$3 port
    port=$(free_port)
    if [ "$mode" = nginx ]; then
        start_nginx "$run" "$port"
    else
        start_qen "$run" "$port" "$mode"
    fi
    "$load" --port "$port" --sample "$sample" --publishers "$p" --threads "$threads" \
        --warmup "$warmup" --window "$window" >"$run/load.log" 2>&1 &
    load_pid=$!

    await_line "$run/load.log" "WINDOW START" || { cat "$run/load.log" >&2; exit 1; }
    local cpu0 rec0 cpu1 rec1 most_threads=0 n
    cpu0=$(server_ticks)
    rec0=$(thread_ticks "$server_pid" qen-rec)
    if [ "$use_perf" = 1 ]; then
        perf record -q --call-graph "${PERF_CALL_GRAPH:-fp}" -F 999 -p "$server_pid" \
            -o "$run/perf.data" >"$run/perf.log" 2>&1 &
        perf_pid=$!
    fi
    until grep -qx "WINDOW END" "$run/load.log"; do
        kill -0 "$load_pid" 2>/dev/null || break
        n=$(status_field "$server_pid" Threads)
        [ "$n" -gt "$most_threads" ] && most_threads=$n
        sleep 0.02
    done
    cpu1=$(server_ticks)
    rec1=$(thread_ticks "$server_pid" qen-rec)
    local peak_kib
    peak_kib=$(status_field "$server_pid" VmHWM)
    for n in $(pgrep -P "$server_pid" || true); do
        peak_kib=$((peak_kib + $(status_field "$n" VmHWM)))
    done
    if [ -n "$perf_pid" ]; then
        stop_pid "$perf_pid" INT
        perf_pid=
        perf report -i "$run/perf.data" --stdio --no-children --percent-limit 0.5 \
            >"$run/perf.txt" 2>/dev/null || true
        echo "perf profile: $run/perf.txt" >&2
    fi
    # The load ends its publishers once the window is over.
    await_pid "$load_pid"
    load_pid=
    # Stopping waits for every recording to be finished (nginx: its workers
    # close their files as they end).
    if [ "$mode" = nginx ]; then
        stop_pid "$server_pid" QUIT
    else
        stop_pid "$server_pid" TERM
    fi
    server_pid=
    local result
    result=$(grep '^RESULT' "$run/load.log") || { cat "$run/load.log" >&2; exit 1; }
    local stopped=0
    [ "$mode" = nginx ] || stopped=$(grep -c 'stopped:' "$run/server.log" || true)

    local recordings=0 whole=0 on_disk=0 worst_gap=0 probe_errors=0 line
    if [ "$mode" = zpk ]; then
        for i in $(seq "$p"); do
            echo "$run/www/live/s$i.livesegments $run/s$i.flv"
        done | xargs -P 4 -n 2 bash -c 'probe_one "$@"' _ >"$run/check.log"
        recordings=$(grep -c '^RECORDING' "$run/check.log" || true)
        while read -r line; do
            case $line in
                RECORDING*)
                    [ "$(field ok "$line")" = 1 ] && whole=$((whole + 1))
                    on_disk=$((on_disk + $(field data_bytes "$line")))
                    ;;
                PROBE*)
                    gap=$(field max_gap_ms "$line")
                    [ "$gap" -gt "$worst_gap" ] && worst_gap=$gap
                    probe_errors=$((probe_errors + $(field errors "$line")))
                    ;;
            esac
        done <"$run/check.log"
    elif [ "$mode" = nginx ]; then
        # Its files are FLV files: their tags, less each file's header.
        local f
        for f in "$run"/www/live/*.flv; do
            [ -e "$f" ] || continue
            recordings=$((recordings + 1))
            on_disk=$((on_disk + $(stat -c %s "$f") - 13))
        done
    fi
    [ "$keep" = 1 ] || rm -rf "$run/www/live"

    awk -v p="$p" -v mode="$mode" -v c0="$cpu0" -v c1="$cpu1" -v rc0="$rec0" -v rc1="$rec1" \
        -v hz="$(getconf CLK_TCK)" -v threads="$most_threads" -v peak="$peak_kib" \
        -v bytes="$(field window_bytes "$result")" -v seconds="$(field window_s "$result")" \
        -v pub="$(field client_cpu_pct "$result")" -v slow="$(field slow "$result")" \
        -v failed="$(field failed "$result")" -v sent="$(field sent_bytes "$result")" \
        -v disk="$on_disk" -v recs="$recordings" -v whole="$whole" -v gap="$worst_gap" \
        -v perr="$probe_errors" -v stopped="$stopped" 'BEGIN {
            cpu = (c1 - c0) / hz; gb = bytes / 1e9
            printf "RESULT publishers=%d mode=%s ingest_mbps=%.1f cpu_pct=%.0f", p, mode, \
                bytes * 8 / 1e6 / seconds, 100 * cpu / seconds
            printf " cpu_s_per_gb=%.2f rec_s_per_gb=%s threads=%d peak_mib=%.0f", cpu / gb, \
                mode == "zpk" ? sprintf("%.2f", (rc1 - rc0) / hz / gb) : "-", threads, peak / 1024
            printf " publishers_cpu_pct=%s slow_publishers=%d failed=%d", pub, slow, failed
            printf " rate=%.0f sent_mb=%.1f disk_mb=%.1f disk_ratio=%s", bytes / seconds / p, \
                sent / 1e6, disk / 1e6, mode == "none" ? "-" : sprintf("%.4f", sent ? disk / sent : 0)
            printf " whole=%s worst_gap_ms=%s probe_errors=%s stopped=%d\n", \
                mode == "zpk" ? whole "/" recs : "-", mode == "zpk" ? gap : "-", \
                mode == "zpk" ? perr : "-", stopped
        }'
}

run_floor() {  # run p rate
    local run=$1 p=$2 rate=$3 result
    result=$("$floor" --recordings "$p" --lanes "$threads" --bytes-per-second "$rate" \
        --source "$sample" --dir "$run/floor" --warmup "$warmup" --window "$window" \
        2>"$run/floor.log") || { cat "$run/floor.log" >&2; exit 1; }
    echo "RESULT publishers=$p mode=floor ingest_mbps=$(field written_mbps "$result")" \
        "cpu_pct=$(field cpu_pct "$result") cpu_s_per_gb=$(field cpu_s_per_gb "$result")" \
        "rate=$rate"
}

results=()
for p in $publisher_counts; do
    for round in $(seq "$rounds"); do
        # The floor writes what the recorded run of this round took in.
        rate=
        for mode in $modes; do
            run=$work/$mode-$p-$round
            mkdir -p "$run"
            echo
            echo "=== $p publishers, $mode, round $round ==="
            if [ "$mode" = floor ]; then
                [ -n "$rate" ] || rate=$(sample_rate)
                line=$(run_floor "$run" "$p" "$rate")
            else
                line=$(run_server "$run" "$p" "$mode")
                [ "$mode" = zpk ] && rate=$(field rate "$line")
            fi
            # Other work on the machine moves the figures: say how busy it was.
            line="$line load=$(cut -d' ' -f1 /proc/loadavg)"
            echo "$line" | tee "$run/result.txt"
            results+=("$line")
        done
    done
done

echo
echo "qen: $server; $threads io threads; $(nproc) cores; publishers at ${bitrate} kbit/s;" \
    "window ${window} s after ${warmup} s; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%5s %5s %8s %6s %8s %8s %7s %6s %7s %5s %9s %8s %6s %7s %5s\n' P mode "Mbit/s" "CPU" \
    "CPU s/GB" "rec s/GB" threads "MiB" "pub CPU" slow "disk/sent" whole "gap ms" stopped load
for line in "${results[@]}"; do
    value() { local v; v=$(field "$1" "$line"); echo "${v:--}"; }
    printf '%5s %5s %8s %5s%% %8s %8s %7s %6s %6s%% %5s %9s %8s %6s %7s %5s\n' \
        "$(value publishers)" "$(value mode)" "$(value ingest_mbps)" "$(value cpu_pct)" \
        "$(value cpu_s_per_gb)" "$(value rec_s_per_gb)" "$(value threads)" \
        "$(value peak_mib)" "$(value publishers_cpu_pct)" "$(value slow_publishers)" \
        "$(value disk_ratio)" "$(value whole)" "$(value worst_gap_ms)" "$(value stopped)" \
        "$(value load)"
done

# The aim, round by round: what recording adds to ingest against twice the
# floor, and qen recording against nginx-rtmp recording.
echo
printf '%5s %5s %9s %9s %9s %9s %11s %9s\n' P round "none" "zpk" "added" "floor" \
    "added/floor" "nginx"
for p in $publisher_counts; do
    for round in $(seq "$rounds"); do
        figure() {
            local f=$work/$1-$p-$round/result.txt
            [ -f "$f" ] && field cpu_s_per_gb "$(cat "$f")" || echo -
        }
        awk -v p="$p" -v round="$round" -v none="$(figure none)" -v zpk="$(figure zpk)" \
            -v floor="$(figure floor)" -v nginx="$(figure nginx)" 'BEGIN {
                added = (none != "-" && zpk != "-") ? sprintf("%.2f", zpk - none) : "-"
                ratio = (added != "-" && floor != "-" && floor > 0) ? sprintf("%.2f", added / floor) : "-"
                printf "%5d %5d %9s %9s %9s %9s %11s %9s\n", p, round, none, zpk, added, floor, ratio, nginx
            }'
    done
done
