# shellcheck shell=bash
# A private virtual display for the Windows user-interface tests and the screenshots. Source it
# after scripts/lib.sh; it defines functions only.

# qv_start_display : starts Xvfb on the first free display number from 60 on (1280x1024, 24-bit,
# no TCP listener) and exports DISPLAY and QV_XVFB_PID. Returns once the server accepts
# connections. Stop it with qv_stop_display.
qv_start_display() {
  local n log
  for n in $(seq 60 99); do
    [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] && continue
    log=$(mktemp)
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp -noreset >"$log" 2>&1 &
    QV_XVFB_PID=$!
    local tries
    for tries in $(seq 100); do
      if [[ -S /tmp/.X11-unix/X$n ]]; then
        rm -f "$log"
        export DISPLAY=":$n" QV_XVFB_PID
        return 0
      fi
      kill -0 "$QV_XVFB_PID" 2>/dev/null || break  # lost the race for this number
      sleep 0.1
    done
    kill "$QV_XVFB_PID" 2>/dev/null || true
    wait "$QV_XVFB_PID" 2>/dev/null || true
    rm -f "$log"
  done
  qv_log "could not start Xvfb on any display from :60 to :99"
  return 1
}

# qv_stop_display : stops the Xvfb that qv_start_display started (by its PID only).
qv_stop_display() {
  if [[ -n ${QV_XVFB_PID:-} ]]; then
    kill "$QV_XVFB_PID" 2>/dev/null || true
    wait "$QV_XVFB_PID" 2>/dev/null || true
    unset QV_XVFB_PID
  fi
}

# qv_wine_unmanaged_windows : in the current WINEPREFIX, makes Wine draw its windows' frames and
# captions itself instead of leaving them to a window manager. There is none on Xvfb: Wine would
# otherwise show no captions and wait 2 s for the manager each time a window is hidden.
qv_wine_unmanaged_windows() {
  local value
  for value in Managed Decorated; do
    wine reg add 'HKCU\Software\Wine\X11 Driver' /v "$value" /d N /f >/dev/null
  done
}

# qv_ui_session_start MODULE : a session for the user-interface runs: a throw-away Wine prefix
# of its own (scripts/wine-setup; its environment exported), a private Xvfb, Wine drawing its
# own window frames, and MODULE (a QVMAIL.OCX) registered. End it with qv_ui_session_stop.
qv_ui_session_start() {
  local module=$1 env
  unset WINEPREFIX
  env=$("$root/scripts/wine-setup") || return 1
  eval "$env"
  [[ -n ${WINEPREFIX:-} ]] || { qv_log "wine-setup named no prefix"; return 1; }
  QV_UI_MODULE=$module
  qv_start_display || return 1
  qv_wine_unmanaged_windows
  # wineboot started the prefix's server and desktop without a display: start them again on it.
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  wine regsvr32 /s "$module"
}

# qv_ui_session_stop : unregisters the module, removes the prefix (which ends its Wine
# processes) and stops the display.
qv_ui_session_stop() {
  if [[ -n ${WINEPREFIX:-} ]]; then
    [[ -n ${QV_UI_MODULE:-} ]] && wine regsvr32 /u /s "$QV_UI_MODULE" >/dev/null 2>&1
    "$root/scripts/wine-setup" stop "$WINEPREFIX" || true
  fi
  qv_stop_display
}
