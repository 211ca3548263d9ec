# Sourced by the scripts that work in private mount namespaces.
# cover DIR MODE: a fresh tmpfs over DIR, private to this mount namespace. A clone below DIR (in /tmp, say) is
# attached again at its own path over the fresh tmpfs, through a descriptor opened before the tmpfs hid it. $root is
# the tree's real path: the build's files name the tree by it, and a link's path would be attached instead.
cover() {
    local dir=$1 mode=$2
    case "$root/" in
        "$dir"/*)
            exec 9< "$root"
            mount -t tmpfs -o mode="$mode" tmpfs "$dir"
            mkdir -p "$root"
            mount --no-canonicalize --rbind /proc/self/fd/9 "$root"
            exec 9<&-
            ;;
        *) mount -t tmpfs -o mode="$mode" tmpfs "$dir" ;;
    esac
}
