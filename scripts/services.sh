#!/usr/bin/env bash
# Starts or stops the test services on this machine, loopback and private
# sockets only. Each service is stopped by its own PID file.
#   scripts/services.sh start   -> prints the environment to export
#   scripts/services.sh stop
set -euo pipefail

run_dir="${BV_RUN_DIR:-/tmp/brevantplayer-services}"
pulse_socket="$run_dir/pulse/native"
icecast_port="${BV_ICECAST_PORT:-18000}"
icecast_mount=/live.mp3
hls_port="${BV_HLS_PORT:-18200}"
hls_station="${BV_HLS_STATION:-$(dirname "$0")/../${BV_BUILD_DIR:-build}/tools/bvplay/bvhlsstation}"

start_pulse() {
  mkdir -p "$run_dir/pulse"
  if [ -f "$run_dir/pulse.pid" ] && kill -0 "$(cat "$run_dir/pulse.pid")" 2>/dev/null; then
    return
  fi
  # A private server with a null sink as default; root is allowed for CI machines.
  pulseaudio -n --daemonize=no --use-pid-file=false --exit-idle-time=-1 --disallow-exit \
    --log-target=file:"$run_dir/pulse.log" \
    -L "module-native-protocol-unix socket=$pulse_socket auth-anonymous=1" \
    -L "module-null-sink sink_name=bvtest_sink rate=44100 channels=2" \
    -L "module-always-sink" \
    >/dev/null 2>&1 &
  echo $! > "$run_dir/pulse.pid"
  for _ in $(seq 50); do
    [ -S "$pulse_socket" ] && PULSE_SERVER="unix:$pulse_socket" pactl info >/dev/null 2>&1 && break
    sleep 0.1
  done
  PULSE_SERVER="unix:$pulse_socket" pactl set-default-sink bvtest_sink
}

# A private, headless PipeWire (its own D-Bus session and runtime directory) serving the
# PulseAudio protocol, with a null sink of the same name as default: the sink tests run
# against it too, as most desktops run it rather than PulseAudio itself.
start_pipewire() {
  local dir="$run_dir/pipewire"
  if [ -f "$run_dir/pipewire-pulse.pid" ] && kill -0 "$(cat "$run_dir/pipewire-pulse.pid")" 2>/dev/null; then
    return
  fi
  mkdir -p "$dir"
  chmod 700 "$dir"
  export XDG_RUNTIME_DIR="$dir" DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus"
  dbus-daemon --session --address="$DBUS_SESSION_BUS_ADDRESS" --nofork --nopidfile >"$run_dir/pipewire-dbus.log" 2>&1 &
  echo $! > "$run_dir/pipewire-dbus.pid"
  for _ in $(seq 50); do [ -S "$dir/bus" ] && break; sleep 0.1; done
  pipewire >"$run_dir/pipewire.log" 2>&1 &
  echo $! > "$run_dir/pipewire.pid"
  for _ in $(seq 50); do [ -S "$dir/pipewire-0" ] && break; sleep 0.1; done
  wireplumber >"$run_dir/wireplumber.log" 2>&1 &
  echo $! > "$run_dir/wireplumber.pid"
  pipewire-pulse >"$run_dir/pipewire-pulse.log" 2>&1 &
  echo $! > "$run_dir/pipewire-pulse.pid"
  local server="unix:$dir/pulse/native"
  for _ in $(seq 50); do
    PULSE_SERVER="$server" pactl info >/dev/null 2>&1 && break
    sleep 0.1
  done
  # Without real-time scheduling, short graph cycles miss their deadline now and then (a
  # 10 ms recorder beside paplay's tone drops 11.6 ms every few seconds, a minimum quantum
  # notwithstanding): the graph runs at the sink's rate in fixed cycles of 23 ms.
  pw-metadata -n settings 0 clock.force-rate 44100 >/dev/null
  pw-metadata -n settings 0 clock.force-quantum 1024 >/dev/null
  PULSE_SERVER="$server" pactl load-module module-null-sink sink_name=bvtest_sink rate=44100 channels=2 >/dev/null
  PULSE_SERVER="$server" pactl set-default-sink bvtest_sink
}

# icecast2 on loopback with one MP3 mount fed by ffmpeg (a 440 Hz tone).
# Titles are set through icecast's admin metadata call (user admin, password brevant).
start_icecast() {
  if [ -f "$run_dir/icecast.pid" ] && kill -0 "$(cat "$run_dir/icecast.pid")" 2>/dev/null; then
    return
  fi
  mkdir -p "$run_dir/icecast-log"
  chown icecast2:icecast "$run_dir/icecast-log"  # icecast refuses to run as root
  cat > "$run_dir/icecast.xml" <<XML
<icecast>
  <limits><clients>200</clients><sources>4</sources><burst-size>32768</burst-size></limits>
  <authentication>
    <source-password>brevant</source-password>
    <admin-user>admin</admin-user><admin-password>brevant</admin-password>
  </authentication>
  <hostname>127.0.0.1</hostname>
  <listen-socket><port>$icecast_port</port><bind-address>127.0.0.1</bind-address></listen-socket>
  <mount><mount-name>$icecast_mount</mount-name><charset>UTF-8</charset></mount>
  <fileserve>1</fileserve>
  <paths>
    <basedir>/usr/share/icecast2</basedir><logdir>$run_dir/icecast-log</logdir>
    <webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot>
  </paths>
  <logging><loglevel>2</loglevel></logging>
  <security><chroot>0</chroot><changeowner><user>icecast2</user><group>icecast</group></changeowner></security>
</icecast>
XML
  icecast2 -c "$run_dir/icecast.xml" >"$run_dir/icecast.out" 2>&1 &
  echo $! > "$run_dir/icecast.pid"
  for _ in $(seq 50); do
    curl -s -o /dev/null "http://127.0.0.1:$icecast_port/status-json.xsl" && break
    sleep 0.1
  done
  ffmpeg -nostdin -hide_banner -loglevel error -re -f lavfi -i "sine=frequency=440:sample_rate=44100" \
    -ac 2 -c:a libmp3lame -b:a 128k -content_type audio/mpeg -f mp3 \
    "icecast://source:brevant@127.0.0.1:$icecast_port$icecast_mount" >"$run_dir/feeder.out" 2>&1 &
  echo $! > "$run_dir/feeder.pid"
  for _ in $(seq 50); do
    curl -s "http://127.0.0.1:$icecast_port/status-json.xsl" | grep -q "$icecast_mount" && break
    sleep 0.1
  done
}

# The live HLS station (ffmpeg's HLS muxer at three AAC bitrates, timed ID3 titles) that
# bvplay's build brings along; ready once every variant lists a few segments.
start_hls() {
  if [ -f "$run_dir/hls.pid" ] && kill -0 "$(cat "$run_dir/hls.pid")" 2>/dev/null; then
    return
  fi
  "$hls_station" --port "$hls_port" >"$run_dir/hls.out" 2>&1 &
  echo $! > "$run_dir/hls.pid"
  for _ in $(seq 100); do
    [ "$(curl -s "http://127.0.0.1:$hls_port/v2.m3u8" | grep -c EXTINF)" -ge 3 ] && break
    sleep 0.1
  done
}

stop_service() {
  local pid_file="$run_dir/$1.pid"
  [ -f "$pid_file" ] || return 0
  kill "$(cat "$pid_file")" 2>/dev/null || true
  rm -f "$pid_file"
}

case "${1:-}" in
  start)
    start_pulse >&2
    start_icecast >&2
    start_hls >&2
    (start_pipewire) >&2
    echo "export PULSE_SERVER=unix:$pulse_socket"
    echo "export BV_PIPEWIRE_SERVER=unix:$run_dir/pipewire/pulse/native"
    echo "export BV_ICECAST=http://127.0.0.1:$icecast_port"
    echo "export BV_ICECAST_MOUNT=$icecast_mount"
    echo "export BV_HLS_MASTER=http://127.0.0.1:$hls_port/master.m3u8"
    ;;
  stop)
    stop_service hls
    stop_service pipewire-pulse
    stop_service wireplumber
    stop_service pipewire
    stop_service pipewire-dbus
    stop_service feeder
    stop_service icecast
    stop_service pulse
    ;;
  *)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
