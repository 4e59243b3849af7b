#!/usr/bin/env bash
# Measures the headless service's resident memory with four channels, MQTT to a real broker and the
# metrics endpoint on: with plain MQTT (also after slowloris and slow-read clients on the metrics, where
# slowhttptest is installed), and with MQTT over TLS, against the target of 10 MiB for the plain service.
# Needs mosquitto for the broker and openssl for the TLS case.
# usage: headless.sh [BUILD_DIR] [--seconds N]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$here/../build seconds=60
while [ $# -gt 0 ]; do
    case $1 in
    --seconds) seconds=$2; shift 2 ;;
    *) build=$1; shift ;;
    esac
done
pemla=$build/pemla
[ -x "$pemla" ] || { echo "no $pemla; build first" >&2; exit 2; }
work=$(mktemp -d)
trap 'kill ${pid:-} ${broker:-} 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status"; }
status=0

mqtt=1 tls=1
command -v mosquitto >/dev/null || { echo "mosquitto is not installed: measuring without MQTT"; mqtt=0 tls=0; }
command -v openssl >/dev/null || tls=0
if [ $mqtt = 1 ]; then
    plain_port=$(free_port) tls_port=$(free_port)
    # As root, mosquitto would drop to its own user, who may not read the key in this folder.
    printf 'user %s\nlistener %s 127.0.0.1\nallow_anonymous true\n' "$(id -un)" "$plain_port" >"$work/mosquitto.conf"
    if [ $tls = 1 ]; then
        ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        openssl req -x509 -days 2 $ec -keyout "$work/ca.key" -out "$work/ca.pem" -subj /CN=bench-ca 2>/dev/null &&
            openssl req $ec -keyout "$work/broker.key" -out "$work/broker.csr" -subj /CN=broker 2>/dev/null &&
            echo "subjectAltName=IP:127.0.0.1" >"$work/broker.ext" &&
            openssl x509 -req -days 2 -in "$work/broker.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
                -CAcreateserial -out "$work/broker.pem" -extfile "$work/broker.ext" 2>/dev/null ||
            { echo "openssl could not make the test CA: measuring without TLS"; tls=0; }
        [ $tls = 1 ] && printf 'listener %s 127.0.0.1\ncafile %s\ncertfile %s\nkeyfile %s\n' "$tls_port" \
            "$work/ca.pem" "$work/broker.pem" "$work/broker.key" >>"$work/mosquitto.conf"
    fi
    mosquitto -c "$work/mosquitto.conf" >/dev/null 2>&1 &
    broker=$!
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$plain_port") 2>/dev/null && break
        sleep 0.05
    done
fi

# One run of the service: NAME, then the [MQTT] lines; it runs for the given seconds, and after that
# meets hostile clients where HOSTILE=1.
measure() {
    local name=$1 section=$2 metrics start end
    metrics=$(free_port)
    {
        for n in 1 2 3 4; do printf '[KANAVA%s]\nUse=1\nAlarmHigh=30\n' "$n"; done
        printf '[METRICS]\nListen=%s\n' "$metrics"
        printf '%b' "$section"
    } >"$work/pemla.INI"
    env -i PATH=/usr/bin:/bin HOME="$work" "$pemla" --headless --settings="$work/pemla.INI" --simulate \
        2>"$work/err" &
    pid=$!
    sleep 1
    start=$(rss)
    sleep "$seconds"
    end=$(rss)
    echo "$name: resident memory ${start} KiB after 1 s, ${end} KiB after $((seconds + 1)) s"
    if [ "${HOSTILE:-0}" = 1 ] && command -v slowhttptest >/dev/null; then
        # 300 slowloris connections, then 300 that read their answers a few bytes at a time.
        slowhttptest -H -c 300 -r 150 -i 3 -l 20 -u "http://127.0.0.1:$metrics/metrics" -p 3 >/dev/null 2>&1
        slowhttptest -X -c 300 -r 150 -w 10 -y 20 -n 5 -z 32 -k 3 -l 20 \
            -u "http://127.0.0.1:$metrics/metrics" -p 3 >/dev/null 2>&1
        sleep 12 # the clients' connections have all ended
        end=$(rss)
        echo "$name: ${end} KiB after slowloris and slow-read clients on the metrics"
    fi
    [ -s "$work/err" ] && sed "s/^/$name: stderr: /" "$work/err"
    kill -TERM "$pid"
    wait "$pid"
    local code=$?
    [ $code -eq 0 ] || { echo "$name: exit status $code"; status=1; }
    pid=
    last=$end
}

if [ $mqtt = 1 ]; then
    HOSTILE=1 measure plain "[MQTT]\nHost=127.0.0.1\nPort=$plain_port\n"
else
    HOSTILE=1 measure plain ""
fi
[ "$last" -le 10240 ] || { echo "MISSES: the plain service's ${last} KiB is over 10 MiB (10240 KiB)"; status=1; }
if [ $tls = 1 ]; then
    measure tls "[MQTT]\nHost=127.0.0.1\nPort=$tls_port\nTLS=1\nCAFile=$work/ca.pem\n"
fi
exit $status
