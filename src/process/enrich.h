// Enrichers: between decoding a list of records and encoding it, each record
// is stamped with its table name and its cluster's identity, and a few types
// get members computed from their own content.
#pragma once

#include <functional>

#include "clusters/cluster.h"
#include "platform/result.h"
#include "schemas/record_list.h"

namespace process {

// Changes the records in place; never adds, removes or reorders them.
// Absent records (nulls of the source) are skipped. Processors may hand a
// long list over in consecutive pieces.
using Enricher =
    std::function<platform::Status(schemas::RecordList& records, const clusters::Cluster& cluster)>;

// Stamps every record: "@table" and the shared fields, the labels those of
// the cluster record. Logs nothing.
platform::Status commonEnricher(schemas::RecordList& records, const clusters::Cluster& cluster);

// Stamps, then sets "deploymentRef" of each ReplicaSet to its namespace, "/"
// and the name of its first owner reference, when it has one.
platform::Status enrichReplicaSet(schemas::RecordList& records, const clusters::Cluster& cluster);

// Stamps, then sets "replicaSetRef" of each Pod like "deploymentRef" above,
// counts its volumes into "numOfVolumes" and drops the volumes.
platform::Status enrichPod(schemas::RecordList& records, const clusters::Cluster& cluster);

// The enricher bound to a record type. Cluster records are only stamped
// here; their lookups need a per-call reader of the management cluster,
// which Cluster-API object processing binds itself.
Enricher EnricherFor(const schemas::RecordType& type);

}  // namespace process
