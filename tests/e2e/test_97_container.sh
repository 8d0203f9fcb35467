#!/bin/bash
# e2e-weight: 12 (longest first when scripts run side by side)
# The tool where fleets run it: the container image is built from the tree's .deb
# (scripts/package.sh, then scripts/container-image.sh on a Debian bookworm base);
# inside it, in rootless podman as the user without sudo (no --privileged, no
# --device, no added capability, podman's default seccomp profile), the minimal
# recipe builds, pushing its stage cache to a registry that requires a login, and
# the image boots under SeaBIOS. A container whose seccomp profile refuses user
# namespaces fails in one line that names the setting. The pod template of
# packaging/k8s/job.yaml runs with podman kube play and leaves a booting image in
# its volume. The container build's qcow2 is pushed to that registry as a
# containerDisk with its SBOM; skopeo shows the layout, the SBOM names it as its
# subject, oakrune pull gets both back with equal digests, and a wrong password is
# one line without the password.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

nosudo=${OAK_E2E_NOSUDO_USER:-oaknosudo}
id "$nosudo" >/dev/null 2>&1 || fail "user $nosudo missing: run scripts/e2e-up.sh"
nosudo_home=$(getent passwd "$nosudo" | cut -d: -f6)
prefix=${OAK_E2E_WORK_PREFIX:-/tmp/oak-e2e-}
port=${OAK_E2E_AUTH_REGISTRY_PORT:-5101}
auth_registry=127.0.0.1:$port
image=localhost/oakrune-e2e/oakrune:container
base=localhost/oakrune-e2e/debian:bookworm
base_tar=/var/cache/oakrune-e2e/debian-bookworm-minbase.tar
volume=oakrune-images  # the claim of packaging/k8s/job.yaml
repo=$OAK_REPO
started=$(date +%s)

job=${prefix}container
rm -rf --one-file-system "$job"
mkdir -p "$job"/{src,auth,reg,back}
chmod 0755 "$job"
chown "$nosudo": "$job"/{src,auth,back}
chmod 0700 "$job/auth"
# This machine's podman needs runc (crun refuses its cgroup set-up) and no systemd:
# a configuration of the test's own, handed to the user's podman only.
printf '[engine]\nruntime = "runc"\ncgroup_manager = "cgroupfs"\nevents_logger = "file"\n' >"$job/containers.conf"
chmod 0644 "$job/containers.conf"
as_nosudo() {
  (cd "$nosudo_home" && runuser -u "$nosudo" -- env -i HOME="$nosudo_home" USER="$nosudo" LOGNAME="$nosudo" \
    PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 CONTAINERS_CONF="$job/containers.conf" "$@")
}
registry_pid=""
dropin=/etc/containers/registries.conf.d/51-oakrune-e2e-auth.conf
cleanup() {
  as_nosudo podman kube down "$job/pod.yaml" >/dev/null 2>&1 || true
  as_nosudo podman volume rm -f "$volume" >/dev/null 2>&1 || true
  as_nosudo podman rmi -f "$image" >/dev/null 2>&1 || true
  as_nosudo podman rmi -f "$base" >/dev/null 2>&1 || true
  [ -z "$registry_pid" ] || kill "$registry_pid" 2>/dev/null || true
  rm -f "$dropin"
  # The builds' trees belong to the user's subordinate ids: removed from its namespace.
  as_nosudo podman unshare rm -rf "$job/src/build-dir" >/dev/null 2>&1 || true
  rm -rf --one-file-system "$job"
}
trap cleanup EXIT

# --- a registry on loopback that requires a login (htpasswd, TLS off) --------
password="pw-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
printf '%s\n' "$password" | htpasswd -Bic "$job/reg/htpasswd" oakci >/dev/null 2>&1
cat >"$job/reg/config.yml" <<EOF
version: 0.1
storage:
  filesystem:
    rootdirectory: $job/reg/data
http:
  addr: $auth_registry
auth:
  htpasswd:
    realm: oakrune-e2e
    path: $job/reg/htpasswd
EOF
setsid /usr/bin/docker-registry serve "$job/reg/config.yml" </dev/null >"$job/reg/log" 2>&1 &
registry_pid=$!
printf '[[registry]]\nlocation = "%s"\ninsecure = true\n' "$auth_registry" >"$dropin"
for _ in $(seq 40); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' "http://$auth_registry/v2/")" = 401 ] && break
  sleep 0.25
done
assert_eq 401 "$(curl -s -o /dev/null -w '%{http_code}' "http://$auth_registry/v2/")" "the registry asks for a login"
# The password reaches skopeo on its standard input only.
printf '%s\n' "$password" | as_nosudo skopeo login --authfile "$job/auth/auth.json" --username oakci \
  --password-stdin "$auth_registry" >/dev/null || fail "skopeo login failed"
chmod 0644 "$job/auth/auth.json"  # read by the container's root, which is another id than the user's files'

# --- the container image, from the tree's .deb ----------------------------------
if [ ! -s "$base_tar" ]; then
  note "making the bookworm base image with mmdebstrap"
  mmdebstrap --variant=minbase --format=tar --aptopt="Acquire::http::Proxy \"$APT_CACHER_NG_URL\";" \
    bookworm "$base_tar.tmp" "${OAK_E2E_MIRROR/#https:/http:}" >"$job/mmdebstrap.log" 2>&1 ||
    { tail -20 "$job/mmdebstrap.log"; fail "mmdebstrap bookworm failed"; }
  chmod 0644 "$base_tar.tmp"
  mv "$base_tar.tmp" "$base_tar"
fi
t=$(date +%s)
bash "$repo/scripts/package.sh" --no-lintian >"$job/package.log" 2>&1 || { tail -30 "$job/package.log"; fail "scripts/package.sh failed"; }
deb=$(ls -t "$repo"/dist/oakrune_*_amd64.deb | head -1)
cp "$deb" "$job/oakrune.deb"
chmod 0644 "$job/oakrune.deb"
package_s=$(( $(date +%s) - t ))
t=$(date +%s)
as_nosudo podman import "$base_tar" "$base" >/dev/null || fail "podman import of the bookworm base failed"
as_nosudo bash "$repo/scripts/container-image.sh" --deb "$job/oakrune.deb" --base "$base" --tag "$image" \
  --apt-proxy "$APT_CACHER_NG_URL" --insecure-registry "$OAK_E2E_REGISTRY $auth_registry" >"$job/image.log" 2>&1 ||
  { tail -30 "$job/image.log"; fail "scripts/container-image.sh failed"; }
assert_eq '["oakrune"]' "$(as_nosudo podman image inspect --format '{{json .Config.Entrypoint}}' "$image")" "entry point"
pass "container image $image from $(basename "$deb") (package ${package_s} s, image $(( $(date +%s) - t )) s)"

# --- inside it, rootless, with no added setting -------------------------------
# qcow2 too, pushed by the build itself (output.push) from inside the container.
sed "s|^  formats: \\[raw\\]\$|  formats: [raw, qcow2]\\n  push: $auth_registry/oakrune-e2e-container/minimal:built|" \
  "$repo/recipes/minimal.yml" >"$job/src/minimal.yml"
grep -q 'formats: \[raw, qcow2\]' "$job/src/minimal.yml" || fail "recipes/minimal.yml: no formats line to extend"
chmod 0644 "$job/src/minimal.yml"
run_in_container() { # OUT ERR EXTRA-PODMAN-OPTIONS... -- OAKRUNE-ARGS...
  local out=$1 err=$2 opts=()
  shift 2
  while [ "$1" != -- ]; do opts+=("$1"); shift; done
  shift
  # --network host: this machine has no other route to the loopback proxy and registries.
  as_nosudo podman run --rm --network host "${opts[@]}" -v "$job/src:/src" -v "$job/auth:/auth:ro" \
    -e REGISTRY_AUTH_FILE=/auth/auth.json -e APT_CACHER_NG_URL="$APT_CACHER_NG_URL" "$image" "$@" >"$out" 2>"$err"
}
t=$(date +%s)
run_in_container "$job/build.json" "$job/build.err" -- build --json --work-dir /src/build-dir \
  --cache-to "$auth_registry/oakrune-e2e-container-cache" /src/minimal.yml ||
  { tail -30 "$job/build.err"; fail "the build in the container failed"; }
container_s=$(( $(date +%s) - t ))
/usr/bin/python3 - "$job/build.json" >"$job/built.digest" <<'EOF' || fail "the container build's document"
import json, sys
doc = json.load(open(sys.argv[1]))
assert doc["exit_code"] == 0 and doc["privilege"] == "userns", doc
print(doc["pushed"].split("@")[1])
EOF
built_digest=$(cat "$job/built.digest")
raw=$job/src/build-dir/output/minimal.img
qcow2=$job/src/build-dir/output/minimal.qcow2
assert_file "$raw"
assert_file "$qcow2"
assert_file "$job/src/build-dir/output/minimal.spdx.json"
assert_not_contains "$(cat "$job/build.err")" "Warning: registry" "the cache push to the login registry"
pass "the minimal recipe built in rootless podman with no added setting (userns, ${container_s} s)"

# A container whose seccomp profile refuses unshare: one line naming the setting.
/usr/bin/python3 - /usr/share/containers/seccomp.json "$job/no-userns.json" <<'EOF'
import json, sys
profile = json.load(open(sys.argv[1]))
for rule in profile["syscalls"]:
    rule["names"] = [n for n in rule["names"] if n != "unshare"]
json.dump(profile, open(sys.argv[2], "w"))
EOF
chmod 0644 "$job/no-userns.json"
if run_in_container "$job/refused.out" "$job/refused.err" --security-opt seccomp="$job/no-userns.json" -- \
  build --work-dir /src/refused /src/minimal.yml; then
  fail "a build where the seccomp profile refuses user namespaces succeeded"
fi
refused=$(grep '^Error: ' "$job/refused.err" || true)
assert_contains "$refused" "user namespaces are not allowed in this container" "the refusal"
assert_contains "$refused" "seccomp profile must permit unshare" "the refusal"
assert_eq 1 "$(printf '%s\n' "$refused" | wc -l)" "one line"
pass "a seccomp profile without unshare: $(printf '%s' "$refused" | cut -c1-110)..."

# --- the Job's pod template with podman kube play -------------------------------
/usr/bin/python3 - "$repo/packaging/k8s/job.yaml" "$image" "$job/pod.yaml" <<'EOF' || fail "packaging/k8s/job.yaml"
import sys, yaml
job = yaml.safe_load(open(sys.argv[1]))
assert job["kind"] == "Job"
template = job["spec"]["template"]
pod_spec = template["spec"]
ctx = pod_spec["containers"][0]["securityContext"]
# The baseline level: none of what it forbids.
assert not ctx.get("privileged") and not ctx.get("capabilities", {}).get("add"), ctx
assert ctx.get("seccompProfile", {}).get("type") in (None, "RuntimeDefault", "Localhost"), ctx
assert ctx.get("procMount", "Default") == "Default", ctx
assert not any(pod_spec.get(k) for k in ("hostNetwork", "hostPID", "hostIPC")), pod_spec
assert not any("hostPath" in v for v in pod_spec.get("volumes", [])), pod_spec
# podman 4.3 gives a pod with hostUsers: false 65534 ids, one short of the nogroup id
# apt needs; the rootless pod is in the user's own namespace anyway.
pod_spec.pop("hostUsers", None)
pod_spec["containers"][0]["image"] = sys.argv[2]
pod = {"apiVersion": "v1", "kind": "Pod",
       "metadata": {"name": job["metadata"]["name"], "labels": template["metadata"]["labels"]}, "spec": pod_spec}
yaml.safe_dump(pod, open(sys.argv[3], "w"))
EOF
chmod 0644 "$job/pod.yaml"
as_nosudo podman volume rm -f "$volume" >/dev/null 2>&1 || true
as_nosudo podman volume create "$volume" >/dev/null
t=$(date +%s)
as_nosudo podman kube play --network host "$job/pod.yaml" >"$job/play.log" 2>&1 || { cat "$job/play.log"; fail "podman kube play failed"; }
ctr=oakrune-build-build
status=$(timeout 1200 runuser -u "$nosudo" -- env HOME="$nosudo_home" CONTAINERS_CONF="$job/containers.conf" podman wait "$ctr" 2>&1 | tail -1 || true)
as_nosudo podman logs "$ctr" >"$job/pod.log" 2>&1 || true
[ "$status" = 0 ] || { tail -30 "$job/pod.log"; fail "the pod's build ended with status $status"; }
pod_s=$(( $(date +%s) - t ))
out=$(as_nosudo podman volume inspect --format '{{.Mountpoint}}' "$volume")
pod_image=$job/pod-minimal.img
cp --sparse=always "$out/minimal.img" "$pod_image" || fail "no minimal.img in the pod's volume"
pass "podman kube play of packaging/k8s/job.yaml's pod built the example recipe into its volume (${pod_s} s)"

# --- both images boot, while the disk goes to the registry and back ---------------
t=$(date +%s)
"$OAKRUNE" boot --accel tcg --timeout 600 "$raw" >"$job/boot-container.log" 2>&1 &
boot1=$!
"$OAKRUNE" boot --accel tcg --timeout 600 "$pod_image" >"$job/boot-pod.log" 2>&1 &
boot2=$!

ref=$auth_registry/oakrune-e2e-container/minimal:13
as_nosudo env REGISTRY_AUTH_FILE="$job/auth/auth.json" "$OAKRUNE" push "$qcow2" "$ref" >"$job/push.out" 2>"$job/push.err" ||
  { cat "$job/push.err"; fail "oakrune push failed"; }
digest=$(awk 'NR == 1 { print $3 }' "$job/push.out")
# The same file makes the same containerDisk, whoever pushes it.
assert_eq "$built_digest" "$digest" "output.push's digest and oakrune push's"
inspect() { as_nosudo skopeo inspect --authfile "$job/auth/auth.json" "$@"; }
inspect --raw "docker://$ref" >"$job/manifest.json"
/usr/bin/python3 - "$job/manifest.json" "$(sha256sum "$qcow2" | cut -d' ' -f1)" <<'EOF' || fail "the containerDisk manifest"
import json, sys
m = json.load(open(sys.argv[1]))
assert len(m["layers"]) == 1 and m["layers"][0]["mediaType"] == "application/vnd.oci.image.layer.v1.tar", m
assert m["annotations"]["org.oakrune.disk.sha256"] == "sha256:" + sys.argv[2], m["annotations"]
EOF
as_nosudo skopeo copy --quiet --preserve-digests --authfile "$job/auth/auth.json" "docker://$ref" "oci:$job/back/layout:disk" ||
  fail "skopeo copy of the containerDisk failed"
layer=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["layers"][0]["digest"][7:])' "$job/manifest.json")
listing=$(tar --numeric-owner -tvf "$job/back/layout/blobs/sha256/$layer" | tr -s ' ')
assert_contains "$listing" "-r--r----- 107/107 $(stat -c %s "$qcow2") " "the layer's disk file"
assert_contains "$listing" " disk/minimal.qcow2" "the layer's disk file"
assert_eq 2 "$(printf '%s\n' "$listing" | wc -l)" "disk/ and its file"
sbom_tag="sha256-${digest#sha256:}"
subject=$(inspect --raw "docker://$auth_registry/oakrune-e2e-container/minimal:$sbom_tag" |
  /usr/bin/python3 -c 'import json,sys; m=json.load(sys.stdin); assert m["artifactType"]=="application/spdx+json"; print(m["subject"]["digest"])')
assert_eq "$digest" "$subject" "the SBOM artifact's subject"
as_nosudo env REGISTRY_AUTH_FILE="$job/auth/auth.json" "$OAKRUNE" pull "$ref" "$job/back/pulled" >"$job/pull.out" 2>"$job/pull.err" ||
  { cat "$job/pull.err"; fail "oakrune pull failed"; }
assert_eq "$(sha256sum <"$qcow2")" "$(sha256sum <"$job/back/pulled/minimal.qcow2")" "the pulled disk"
assert_eq "$(sha256sum <"$job/src/build-dir/output/minimal.spdx.json")" "$(sha256sum <"$job/back/pulled/minimal.spdx.json")" "the pulled SBOM"
entries=$(as_nosudo env REGISTRY_AUTH_FILE="$job/auth/auth.json" "$OAKRUNE" cache list --from "$auth_registry/oakrune-e2e-container-cache" 2>&1 || true)
assert_contains "$entries" "minimal" "the stage cache the container build pushed"
pass "push, skopeo inspect, SBOM subject, pull: digests equal ($(stat -c %s "$qcow2") bytes, $digest)"

# A wrong password: one line, without it.
wrong="wrong-$password"
printf '{"auths":{"%s":{"auth":"%s"}}}\n' "$auth_registry" "$(printf 'oakci:%s' "$wrong" | base64 -w0)" >"$job/auth/wrong.json"
chmod 0644 "$job/auth/wrong.json"
if as_nosudo env REGISTRY_AUTH_FILE="$job/auth/wrong.json" "$OAKRUNE" push "$qcow2" "$ref" >"$job/wrong.out" 2>"$job/wrong.err"; then
  fail "a push with a wrong password succeeded"
fi
said=$(cat "$job/wrong.out" "$job/wrong.err")
assert_eq 1 "$(printf '%s\n' "$said" | wc -l)" "the wrong password's error"
assert_contains "$said" "the registry refused the login" "the wrong password's error"
assert_not_contains "$said" "$wrong" "the wrong password's error"
pass "a wrong password: $said"

for b in "$boot1:container" "$boot2:pod"; do
  wait "${b%%:*}" || { tail -20 "$job/boot-${b#*:}.log"; fail "the ${b#*:} image did not boot"; }
  assert_contains "$(cat "$job/boot-${b#*:}.log")" "Boot check passed" "the ${b#*:} image's boot"
done
pass "both images boot under SeaBIOS to a login ($(( $(date +%s) - t )) s with the registry checks); total $(( $(date +%s) - started )) s"
