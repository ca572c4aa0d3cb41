# Sourced by the build scripts: vx_need_packages PKG... installs, as root,
# those of the Debian packages named that are not installed yet, and nothing
# when all are there.
vx_need_packages() {
    missing=""
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing="$missing $pkg"
        fi
    done
    if [ -n "$missing" ]; then
        echo "== installing:$missing"
        # shellcheck disable=SC2086  # one word per package
        apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y $missing
    fi
}
