#!/usr/bin/env python3
"""An OCI image layout, read from its tar archive (podman's oci-archive, or
cmake/oci-image.sh's): its index, the images it reaches, and their blobs; and
the manifest.json that makes the same archive one `docker load` takes.

usage: oci.py docker-manifest LAYOUT_DIR   writes LAYOUT_DIR/manifest.json
"""
import hashlib
import json
import os
import sys
import tarfile

from check import arguments

# OCI's media types, and the Docker ones podman may write in their place.
INDEX = ("application/vnd.oci.image.index.v1+json",
         "application/vnd.docker.distribution.manifest.list.v2+json")
MANIFEST = ("application/vnd.oci.image.manifest.v1+json",
            "application/vnd.docker.distribution.manifest.v2+json")
REF_NAME = "org.opencontainers.image.ref.name"
# A docker-save archive tags one platform an image: this one keeps the index's
# own tag, each other architecture that tag with its name after a dash.
DOCKER_ARCH = "amd64"


def docker_tag(tag, arch):
    """The tag manifest.json gives the image of `arch` in the index tagged `tag`."""
    return tag if arch == DOCKER_ARCH else f"{tag}-{arch}"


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
                    "size": d["size"] + manifest["config"]["size"]
                    + sum(layer["size"] for layer in manifest["layers"])})
        return found


def docker_manifest(layout):
    """manifest.json's entries for a layout: each image its index.json reaches,
    its config and layers where the layout holds them, under its docker_tag."""
    entries = []
    for top in layout.top:
        for image in layout.images([top]):
            entries.append({"Config": blob_path(image["manifest"]["config"]),
                            "RepoTags": [docker_tag(top["annotations"][REF_NAME],
                                                    image["architecture"])],
                            "Layers": [blob_path(d) for d in image["manifest"]["layers"]]})
    return sorted(entries, key=lambda e: e["RepoTags"])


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
    _, layout = arguments(2, first=("docker-manifest",))
    entries = docker_manifest(Directory(layout))
    with open(os.path.join(layout, "manifest.json"), "w") as f:
        json.dump(entries, f, separators=(",", ":"))
