#!/usr/bin/env python3
"""An OCI image layout, read from its tar archive (podman's oci-archive, or
cmake/oci-image.sh's): its index, the images it reaches, and their blobs; and
the manifest.json that makes the same archive one `docker load` takes.

usage: oci.py docker-manifest LAYOUT_DIR   writes LAYOUT_DIR/manifest.json
       oci.py index IMAGES_DIR LAYOUT_DIR TAG
                                          writes in LAYOUT_DIR one image index,
                                          tagged TAG, of the images IMAGES_DIR's
                                          references name by their platforms
"""
import hashlib
import json
import os
import sys
import tarfile

# OCI's media types, and the Docker ones podman may write in their place.
INDEX = ("application/vnd.oci.image.index.v1+json",
         "application/vnd.docker.distribution.manifest.list.v2+json")
MANIFEST = ("application/vnd.oci.image.manifest.v1+json",
            "application/vnd.docker.distribution.manifest.v2+json")
REF_NAME = "org.opencontainers.image.ref.name"
# A docker-save archive tags one platform an image: this one keeps the index's
# own tag, each other architecture that tag with its name after a dash, and
# its variant after another where the architecture has more than one (arm).
DOCKER_ARCH = "amd64"


def docker_tag(tag, image, images):
    """The tag manifest.json gives `image`, one of `images` (Layout.images),
    in the index tagged `tag`."""
    arch = image["architecture"]
    if arch == DOCKER_ARCH:
        return tag
    if [i["architecture"] for i in images].count(arch) > 1:
        return f"{tag}-{arch}-{image['variant']}"
    return f"{tag}-{arch}"


def blob_path(descriptor):
    return "blobs/" + descriptor["digest"].replace(":", "/", 1)


class Layout:
    def __init__(self, archive):
        self.archive = archive
        with tarfile.open(archive) as t:
            self.files = {m.name: t.extractfile(m).read() for m in t.getmembers() if m.isfile()}
        if "index.json" not in self.files:
            sys.exit(f"{archive} is no OCI layout: it has no index.json")
        # The descriptors of index.json, the layout's own index.
        self.top = json.loads(self.files["index.json"])["manifests"]

    def blob(self, descriptor):
        """The bytes of a descriptor's blob, or of a digest's."""
        digest = descriptor["digest"] if isinstance(descriptor, dict) else descriptor
        name = blob_path({"digest": digest})
        if name not in self.files:
            sys.exit(f"{self.archive} has no blob {digest}")
        return self.files[name]

    def document(self, descriptor):
        return json.loads(self.blob(descriptor))

    def mismatched(self):
        """The blobs whose bytes are not what their digest names."""
        return [name for name, data in self.files.items() if name.startswith("blobs/sha256/")
                and hashlib.sha256(data).hexdigest() != name.rsplit("/", 1)[1]]

    def images(self, descriptors=None):
        """Each image the descriptors reach (index.json's by default), through
        any index: a dict of its descriptor, manifest, config, architecture,
        and size, the bytes of its manifest, config and layers."""
        found = []
        for d in self.top if descriptors is None else descriptors:
            if d["mediaType"] in INDEX:
                found += self.images(self.document(d)["manifests"])
            elif d["mediaType"] in MANIFEST:
                manifest = self.document(d)
                config = self.document(manifest["config"])
                found.append({
                    "descriptor": d, "manifest": manifest, "config": config,
                    "architecture": d.get("platform", config)["architecture"],
                    "variant": d.get("platform", config).get("variant"),
                    "size": d["size"] + manifest["config"]["size"]
                    + sum(layer["size"] for layer in manifest["layers"])})
        return found


def docker_manifest(layout):
    """manifest.json's entries for a layout: each image its index.json reaches,
    its config and layers where the layout holds them, under its docker_tag."""
    entries = []
    for top in layout.top:
        images = layout.images([top])
        for image in images:
            entries.append({"Config": blob_path(image["manifest"]["config"]),
                            "RepoTags": [docker_tag(top["annotations"][REF_NAME], image, images)],
                            "Layers": [blob_path(d) for d in image["manifest"]["layers"]]})
    return sorted(entries, key=lambda e: e["RepoTags"])


def platform_of(name):
    """An OCI platform, from its os/architecture[/variant]."""
    words = name.split("/")
    return dict(zip(("os", "architecture", "variant"), words))


def compact(document):
    return json.dumps(document, separators=(",", ":"), sort_keys=True).encode()


def index(images, out, tag):
    """One image index of each image in the layout `images`, its platform the
    reference's name, which its config is made to name too: so that two
    platforms of one program (ARMv5, v6) are two images. Into `out`, with the
    blobs it reaches, the layout's index.json naming it `tag`."""
    blobs = {}

    def add(data, media_type):
        digest = "sha256:" + hashlib.sha256(data).hexdigest()
        blobs[digest] = data
        return {"mediaType": media_type, "digest": digest, "size": len(data)}

    entries = []
    for d in images.top:
        platform = platform_of(d["annotations"][REF_NAME])
        manifest = images.document(d)
        config = images.document(manifest["config"])
        config.update(platform)
        manifest["config"] = add(compact(config), manifest["config"]["mediaType"])
        for layer in manifest["layers"]:
            add(images.blob(layer), layer["mediaType"])
        entries.append({**add(compact(manifest), d["mediaType"]), "platform": platform})
    top = add(compact({"schemaVersion": 2, "mediaType": INDEX[0], "manifests": entries}), INDEX[0])
    for digest, data in blobs.items():
        path = os.path.join(out, blob_path({"digest": digest}))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    # The layout's version, as podman wrote it.
    with open(os.path.join(out, "oci-layout"), "wb") as f:
        f.write(images.files["oci-layout"])
    with open(os.path.join(out, "index.json"), "wb") as f:
        f.write(compact({"schemaVersion": 2, "manifests": [
            {**top, "annotations": {REF_NAME: tag}}]}))


class Directory(Layout):
    """A layout as files in a directory, before it is packed."""
    def __init__(self, path):
        self.archive, self.files = path, {}
        for parent, _, names in os.walk(path):
            for name in names:
                with open(os.path.join(parent, name), "rb") as f:
                    self.files[os.path.relpath(os.path.join(parent, name), path)] = f.read()
        self.top = json.loads(self.files["index.json"])["manifests"]


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "index":
        _, _, images_dir, layout_dir, name = sys.argv
        index(Directory(images_dir), layout_dir, name)
        sys.exit()
    if len(sys.argv) != 3 or sys.argv[1] != "docker-manifest":
        sys.exit(__doc__.strip())
    layout = sys.argv[2]
    entries = docker_manifest(Directory(layout))
    with open(os.path.join(layout, "manifest.json"), "w") as f:
        json.dump(entries, f, separators=(",", ":"))
