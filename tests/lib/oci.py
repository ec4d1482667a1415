"""An OCI image layout, read from its tar archive (podman's oci-archive, or
cmake/oci-image.sh's): its index, the images it reaches, and their blobs."""
import hashlib
import json
import sys
import tarfile

# OCI's media types, and the Docker ones podman may write in their place.
INDEX = ("application/vnd.oci.image.index.v1+json",
         "application/vnd.docker.distribution.manifest.list.v2+json")
MANIFEST = ("application/vnd.oci.image.manifest.v1+json",
            "application/vnd.docker.distribution.manifest.v2+json")
REF_NAME = "org.opencontainers.image.ref.name"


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
        name = "blobs/" + digest.replace(":", "/", 1)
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
