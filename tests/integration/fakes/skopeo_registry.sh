# Sourced by the fake skopeo (respond("skopeo", ". $FAKE_HOST_DIR/fakes/skopeo_registry.sh")):
# a registry kept in $FAKE_HOST_DIR/registry, one OCI layout per REPOSITORY:TAG, with
# skopeo's answers for list-tags, inspect --raw and copy between oci: and docker://.
# It checks no digest itself, so a damaged blob reaches the tool as it lies here.
reg="$FAKE_HOST_DIR/registry"
args=("$@")
[ "${args[0]}" = --command-timeout ] && args=("${args[@]:2}")
cmd=${args[0]}
pos=()
for a in "${args[@]:1}"; do case $a in --*) ;; *) pos+=("$a") ;; esac; done
# docker://HOST:PORT/PATH[:TAG] -> repository and tag (the tag has no slash).
split_ref() {
  local ref=${1#docker://}
  local last=${ref##*:}
  if [ "$last" != "$ref" ] && [ "${last#*/}" = "$last" ]; then repo=${ref%:*}; tag=$last; else repo=$ref; tag=; fi
  repo_dir="$reg/$(printf '%s' "$repo" | tr '/:' '__')"
}
fatal() { printf 'time="2026-01-01T00:00:00Z" level=fatal msg="%s"\n' "$1" >&2; exit 1; }
manifest_of() { # LAYOUT
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]+"/index.json"))["manifests"][0]["digest"][7:])' "$1"
}
case $cmd in
  list-tags)
    split_ref "${pos[0]}"
    [ -d "$repo_dir" ] || fatal "Error listing repository tags: fetching tags list: invalid status code from registry 404 (Not Found)"
    python3 -c 'import json,os,sys; print(json.dumps({"Repository": sys.argv[1], "Tags": sorted(os.listdir(sys.argv[2]))}))' "$repo" "$repo_dir"
    exit 0 ;;
  inspect)
    split_ref "${pos[0]}"
    [ -d "$repo_dir/$tag" ] || fatal "reading manifest $tag in $repo: manifest unknown: manifest unknown"
    cat "$repo_dir/$tag/blobs/sha256/$(manifest_of "$repo_dir/$tag")"
    exit 0 ;;
  copy)
    src=${pos[0]} dest=${pos[1]}
    if [ "${src#oci:}" != "$src" ]; then
      split_ref "$dest"
      layout=${src#oci:}; layout=${layout%:*}
      rm -rf "$repo_dir/$tag" && mkdir -p "$repo_dir" && cp -rL "$layout" "$repo_dir/$tag" || fatal "writing blob: copy failed"
    else
      split_ref "$src"
      [ -d "$repo_dir/$tag" ] || fatal "reading manifest $tag in $repo: manifest unknown: manifest unknown"
      layout=${dest#oci:}; layout=${layout%:*}
      cp -r "$repo_dir/$tag" "$layout" || fatal "writing blob: copy failed"
    fi
    exit 0 ;;
esac
fatal "unexpected skopeo command: $cmd"
