/*
 * Compares the protobuf schemas compiled into the program with expected text, so that a change to
 * a field number, type, label, enum value or service method is noticed. Small helpers walk the
 * generated descriptors and flatten a message or enum into one line, which table-driven tests
 * match against literals. The service tests find their file in the generated descriptor pool by
 * name, which requires that file to be linked in first. One further test checks actual bytes, for
 * the cases where an absent field and an empty one must stay distinguishable.
 */
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>

#include "backup_service.pb.h"
#include "external_storage.pb.h"
#include "ovx_activity.pb.h"
#include "ovx_airgap.pb.h"
#include "ovx_service.pb.h"
#include "ovx_version.pb.h"
#include "ovx_workload.pb.h"
#include "repo.pb.h"
#include "storage_connection.pb.h"
#include "version.pb.h"

namespace pb = google::protobuf;
namespace ver = DedupEngine::Grpc::Backup::Version;
namespace repo = DedupEngine::Grpc::Backup::Repo;

namespace {

// Gives message and enum types their full name with package, such as "api.StorageCredInfo", and
// scalars their schema keyword, such as "string" or "uint64". The two null checks work because a
// descriptor has a message type or an enum type only when the field is of that sort.
std::string typeOf(const pb::FieldDescriptor& field)
{
    if (field.message_type() != nullptr) {
        return field.message_type()->full_name();
    }
    if (field.enum_type() != nullptr) {
        return field.enum_type()->full_name();
    }
    return field.type_name();
}

// The fields in declaration order, written like the schema: "optional string cert=6; ...".
std::string signatureOf(const pb::Descriptor& message)
{
    // For GetCredRequest the loop yields "string connection_id=1; string storage_uuid=2". Fields
    // are visited by index, which is their order in the schema and not the order of their numbers,
    // so moving a declaration changes the text even though the wire format stays the same.
    std::string out;
    for (int i = 0; i < message.field_count(); ++i) {
        const pb::FieldDescriptor& field = *message.field(i);
        // The separator goes in front of each field but the first, which leaves no trailing "; "
        // and gives an empty string for a message without fields.
        if (!out.empty()) {
            out += "; ";
        }
        // Has to be tested before is_repeated: protobuf represents a map as a repeated field of a
        // generated entry message, so a map would otherwise be printed as "repeated" with the name
        // of that entry type. The key and value types are read from the entry, giving for instance
        // "map<string,uint64>".
        if (field.is_map()) {
            out += "map<" + typeOf(*field.message_type()->map_key()) + "," +
                   typeOf(*field.message_type()->map_value()) + ">";
        } else {
            if (field.is_repeated()) {
                out += "repeated ";
            } else if (field.has_optional_keyword()) {
                // In proto3 the keyword gives a scalar field explicit presence, so a reader can
                // tell "not sent" from zero or empty. Dropping it from the schema keeps the number
                // and type but loses that distinction, which is why it is part of the text.
                out += "optional ";
            } else if (field.real_containing_oneof() != nullptr) {
                // Protobuf wraps each proto3 optional field in a synthetic oneof of its own. The
                // real_ accessor returns null for those, so this branch prints just the oneofs
                // written in the schema, such as "oneof auth string secret=5".
                out += "oneof " + field.real_containing_oneof()->name() + " ";
            }
            out += typeOf(field);
        }
        out += " " + field.name() + "=" + std::to_string(field.number());
        // Marks a field that is still on the wire but flagged in the schema, as destination=3 is
        // in the batch copy item. Removing the flag or the field makes the comparison fail.
        if (field.options().deprecated()) {
            out += " [deprecated]";
        }
    }
    return out;
}

// Lists the values in declaration order, separated by single spaces: "Disabled=0 Enabled=1". The
// number is printed next to the name because the binary format transmits the number, so gaps and
// renumbering become visible.
std::string valuesOf(const pb::EnumDescriptor& enumeration)
{
    std::string out;
    for (int i = 0; i < enumeration.value_count(); ++i) {
        out += (i ? " " : "") + enumeration.value(i)->name() + "=" + std::to_string(enumeration.value(i)->number());
    }
    return out;
}

} // namespace

// A field number identifies a field in the binary format, so a changed number or an incompatible
// type makes two programs built from different schemas misread each other without an error.
// Writing the expected schema out as text means that a deliberate change has to be made here as
// well.
TEST(GrpcProtos, MessagesHaveTheirFieldsNumbersAndLabels)
{
    // Holds a plain pointer because generated descriptors live as long as the program; the table
    // neither owns nor frees them.
    struct Row {
        const pb::Descriptor* message;
        std::string signature;
    };
    // When adding a field, put it at the position it has in the schema: in AzureInfo the
    // connection string, number 100, is declared between 6 and 7 and so stands there. Gaps belong
    // to the contract too; GetCredResponse goes from 4 to 6 and from 7 to 9. Nested messages have
    // rows of their own, since a signature names a field's type without expanding it.
    const Row rows[] = {
        {api::GetCredRequest::descriptor(), "string connection_id=1; string storage_uuid=2"},
        {api::GetCredResponse::descriptor(),
         "api.StorageCredInfo storage_cred_info=1; string connection_id=2; string link_key=3; "
         "api.StorageConnection.Status.ServiceStatus status=4; api.StorageConnection.Spec.ConnectionType "
         "connection_type=6; "
         "string encryption_key_path=7; string change_status_token=9; string user_key_id=10; bytes user_key=11; "
         "api.GetCredResponse.EncryptionMode encryption_mode=12"},
        {api::MarkDeleteConnectionRequest::descriptor(),
         "string connection_id=1; api.MarkDeleteConnectionRequest.Action action=2"},
        {api::UpdateUsedSpaceRequest::descriptor(),
         "string connection_id=1; uint64 used_space=2; uint64 transfer_data_size=3"},
        {api::ChangeServiceStatusRequest::descriptor(),
         "string connection_id=1; api.StorageConnection.Status.ServiceStatus status=2; string change_status_token=3; "
         "optional api.ChangeServiceStatusRequest.Description description=4"},
        {api::ChangeServiceStatusRequest_Description::descriptor(),
         "optional api.ChangeServiceStatusRequest.FailureReason failure_reason=1"},
        {api::ListLocalAvailableConnectionsResponse::descriptor(), "repeated string connection_ids=1"},
        {api::RecoveryConnectionRequest::descriptor(), "string connection_id=1"},
        {api::RecoveryConnectionResponse::descriptor(), "string key=1"},
        {api::GetRecoveryConnectionStatusRequest::descriptor(), "repeated string keys=1"},
        {api::GetRecoveryConnectionStatusResponse::descriptor(),
         "map<string,api.GetRecoveryConnectionStatusResponse.Item> items=1"},
        {api::GetRecoveryConnectionStatusResponse_Item::descriptor(),
         "bool is_finished=1; float progress=2; optional string error_message=3"},
        {api::ReportCompactResultRequest::descriptor(),
         "optional string connection_id=1; api.ReportCompactResultRequest.Status status=2"},
        {api::StorageCredInfo::descriptor(),
         "api.StorageCategory storage_category=1; string vault_name=2; string access_key=3; string secret_key=4; "
         "repeated string endpoints=5; optional string cert=6; string cred_token=7; string source_server_name=8; "
         "string storage_name=9; string bucket_region=10; bool support_virtual_host=11; "
         "oneof cred_info api.AzureInfo azure_info=12"},
        {api::AzureInfo::descriptor(),
         "string account_name=1; string container_name=2; string tenant_id=3; string client_id=4; "
         "oneof auth string secret=5; oneof auth api.AzureCertKeyPair cert_key_pair=6; "
         "oneof auth string connection_string=100; string blob_service_endpoint=7"},
        {api::AzureCertKeyPair::descriptor(), "string public_key=1; string private_key=2"},
        {api::GetBasicExternalStorageRequest::descriptor(), "string id=1"},
        {api::GetBasicExternalStorageResponse::descriptor(), "api.StorageCredInfo storage_cred_info=1"},
        {api::BackupVersionFinishRequest::descriptor(),
         "string saas_snapshot_uuid=1; uint64 saas_version_id=2; api.VersionServiceEnums.ErrorCode error_code=3; "
         "optional string error_msg=4"},
        {api::CopyVersionFinishRequest::descriptor(),
         "string version_uid=1; string version_spec=2; string destination=3; string connection_id=4; "
         "uint64 change_data_size=5; uint64 deduped_data_size=6; api.VersionServiceEnums.ErrorCode error_code=7; "
         "optional string error_msg=8"},
        {api::BatchCopyVersionFinishRequest::descriptor(),
         "repeated api.BatchCopyVersionFinishRequest.Item items=1; uint64 job_id=2"},
        {api::BatchCopyVersionFinishRequest_Item::descriptor(),
         "string version_uid=1; string version_spec=2; string destination=3 [deprecated]; "
         "api.VersionServiceEnums.ErrorCode error_code=4; optional string error_msg=5"},
        {api::BatchCopyVersionFinishResponse::descriptor(),
         "repeated api.BatchCopyVersionFinishResponse.Result results=1"},
        {api::BatchCopyVersionFinishResponse_Result::descriptor(), "string version_uid=1; optional string error_msg=2"},
        {api::DestinationCopyVersionFinishRequest::descriptor(),
         "string version_uid=1; string version_spec=2; string workload_uid=3; string workload_spec=4; "
         "string connection_id=5; api.VersionServiceEnums.ErrorCode error_code=6; optional string error_msg=7"},
        {api::BatchDestinationCopyVersionFinishRequest::descriptor(),
         "repeated api.BatchDestinationCopyVersionFinishRequest.Workload workloads=1; "
         "optional uint64 saas_stream_version=2"},
        {api::BatchDestinationCopyVersionFinishRequest_Workload::descriptor(),
         "string workload_uid=1; string workload_spec=2; "
         "repeated api.BatchDestinationCopyVersionFinishRequest.Version versions=3"},
        {api::BatchDestinationCopyVersionFinishRequest_Version::descriptor(),
         "string version_uid=1; string version_spec=2; string connection_id=3; "
         "api.VersionServiceEnums.ErrorCode error_code=4; optional string error_msg=5"},
        {api::UpdateSnapshotUsageRequest::descriptor(),
         "optional string connection_id=1; string target_id=2; string target_type=3; uint64 usage=4; "
         "string saas_stream_uuid=5; DedupEngine.Grpc.Backup.Version.VersionType version_type=6"},
        {api::BatchUpdateSnapshotUsageRequest::descriptor(),
         "optional string connection_id=1; string target_type=2; optional string saas_stream_uuid=3; "
         "DedupEngine.Grpc.Backup.Version.VersionType version_type=4; map<string,uint64> usages=5"},
        {api::BatchUpdateCopySnapshotUsageRequest::descriptor(),
         "string connection_id=1; string target_type=2; optional string saas_stream_uuid=3; "
         "DedupEngine.Grpc.Backup.Version.VersionType version_type=4; map<string,uint64> usages=5"},
        {api::RollbackCopyVersionRequest::descriptor(), "repeated string version_uids=1"},
        {api::RollbackCopyVersionResponse::descriptor(), "repeated api.RollbackCopyVersionResponse.Result results=1"},
        {api::RollbackCopyVersionResponse_Result::descriptor(), "string version_uid=1; optional string error_msg=2"},
        {api::WorkloadTargetIdPair::descriptor(), "string workload_uid=1; string target_id=2"},
        {api::GetCurrentWorkloadUidsRequest::descriptor(),
         "string connection_id=1; string target_type=2; repeated api.WorkloadTargetIdPair original_workloads=3"},
        {api::GetCurrentWorkloadUidsResponse::descriptor(), "map<string,string> workload_map=1"},
        {api::GetOriginalWorkloadUidsRequest::descriptor(),
         "string connection_id=1; repeated string current_workload_uids=2"},
        {api::GetOriginalWorkloadUidsResponse::descriptor(),
         "map<string,api.GetOriginalWorkloadUidsResponse.OriginalWorkloadInfo> workload_map=1"},
        {api::GetOriginalWorkloadUidsResponse_OriginalWorkloadInfo::descriptor(),
         "optional string workload_uid=1; api.GetOriginalWorkloadUidsResponse.Status status=2"},
        {api::CreateCopyTieringActivityRequest::descriptor(),
         "string destination_storage=1; string workload_type=2; api.CreateCopyTieringActivityRequest.ActionType "
         "action_type=3; uint64 change_data_size=4; uint64 deduped_data_size=5; int64 start_time=6; int64 end_time=7"},
        {api::AirgapAddStrictPolicyRequest::descriptor(),
         "string id=1; optional string namespace=2; api.StrictMode mode_type=3"},
        {api::AirgapStrictModeSettingGetRequest::descriptor(), "optional string backup_server_id=1"},
        {api::AirgapStrictModeSettingGetResponse::descriptor(), "bool enabled=1"},
        {ver::DeleteVersion_Request::descriptor(),
         "string version_uid=1; optional string connection_id=2; DedupEngine.Grpc.Backup.Version.WorkloadType "
         "workload_type=3; DedupEngine.Grpc.Backup.Version.VersionType version_type=4; string scope=5; "
         "repeated string file_paths=6; string saas_stream_uuid=7; string saas_snapshot_uuid=8; "
         "uint64 saas_version_id=9"},
        {ver::BatchDeleteVersion_Version::descriptor(),
         "string version_uid=1; repeated string file_paths=2; optional uint64 saas_version_id=3"},
        {ver::BatchDeleteVersion_Workload::descriptor(),
         "string workload_uid=1; optional string saas_snapshot_uuid=2; "
         "repeated DedupEngine.Grpc.Backup.Version.BatchDeleteVersion.Version versions=3"},
        {ver::BatchDeleteVersion_Request::descriptor(),
         "DedupEngine.Grpc.Backup.Version.WorkloadType workload_type=1; optional string connection_id=2; "
         "optional string saas_stream_uuid=3; repeated DedupEngine.Grpc.Backup.Version.BatchDeleteVersion.Workload "
         "workloads=4; optional DedupEngine.Grpc.Backup.Version.VersionType version_type=5; "
         "optional string source_connection_id=6"},
        {ver::ListVersion_Version::descriptor(),
         "uint64 id=1; string version_uid=2; string version_spec=3; uint64 workload_id=4; "
         "optional uint64 immutable_time=5"},
        {ver::ListVersion_Request::descriptor(),
         "optional uint32 limit=1; optional uint32 offset=2; string connection_id=3"},
        {ver::ListVersion_Response::descriptor(),
         "repeated DedupEngine.Grpc.Backup.Version.ListVersion.Version versions=1; uint32 total_count=2"},
        {ver::ListWorkload_Workload::descriptor(), "uint64 id=1; string workload_uid=2; string workload_spec=3"},
        {ver::ListWorkload_Request::descriptor(),
         "optional uint32 limit=1; optional uint32 offset=2; string connection_id=3"},
        {ver::ListWorkload_Response::descriptor(),
         "repeated DedupEngine.Grpc.Backup.Version.ListWorkload.Workload workloads=1; uint32 total_count=2"},
        {ver::DiscardVersion_Request::descriptor(),
         "string connection_id=1; string version_uid=2; repeated string paths=3"},
        {repo::PrepareServerRepo_Request::descriptor(),
         "optional string project_id=1; optional string container_name=2; optional string swift_url=3; "
         "optional bool is_worm_supported=4; optional uint32 repo_type=5"},
        {repo::PrepareServerRepo_Response::descriptor(), "optional uint64 server_repo_id=1"},
        {repo::UpdateRepoStorageUsage_Request::descriptor(),
         "optional string account_id=1; optional DedupEngine.Grpc.Backup.Repo.UpdateTotalSizeMode update_mode=2"},
        {repo::DeleteTargets_V2_Request::descriptor(),
         "string target_type=1; repeated api.WorkloadTargetIdPair workload_target_id_pairs=2; "
         "optional string connection_id=3"},
        {repo::BatchGetSnapshotUsage_Request::descriptor(),
         "optional string connection_id=1; string target_type=2; optional string stream_uuid=3; "
         "repeated string target_ids=4; optional DedupEngine.Grpc.Backup.Version.VersionType version_type=5"},
        {repo::BatchGetCopySnapshotUsage_Request::descriptor(),
         "string connection_id=1; string target_type=2; optional string stream_uuid=3; "
         "repeated DedupEngine.Grpc.Backup.Repo.BatchGetCopySnapshotUsage.WorkloadTargetIdPair "
         "workload_target_id_pairs=4; optional DedupEngine.Grpc.Backup.Version.VersionType version_type=6"},
        {repo::BatchGetCopySnapshotUsage_WorkloadTargetIdPair::descriptor(),
         "string target_id=1; string workload_uid=2"},
        {repo::BatchGetSnapshotUsage_Response::descriptor(), "map<string,uint64> usages=1"},
        {repo::GetActiveAccount_Response::descriptor(), "optional string account_id=1"},
        {repo::TriggerVyreMigration_Response::descriptor(),
         "repeated DedupEngine.Grpc.Backup.Repo.TriggerVyreMigration.Success successes=1; "
         "repeated DedupEngine.Grpc.Backup.Repo.TriggerVyreMigration.Failure failures=2"},
    };
    for (const auto& row : rows) {
        // Names the message in the failure output, since two signatures alone may not tell which
        // row they belong to: several messages consist of a lone connection_id, for example.
        SCOPED_TRACE(row.message->full_name());
        EXPECT_EQ(signatureOf(*row.message), row.signature);
    }

    // Messages that carry nothing.
    for (const pb::Descriptor* empty :
         {api::MarkDeleteConnectionResponse::descriptor(), api::UpdateUsedSpaceResponse::descriptor(),
          api::ChangeServiceStatusResponse::descriptor(), api::ListLocalAvailableConnectionsRequest::descriptor(),
          ver::DeleteVersion_Response::descriptor(), ver::BatchDeleteVersion_Response::descriptor(),
          ver::DiscardVersion_Response::descriptor()}) {
        // A message with no fields serializes to nothing, so there is no signature to compare. The
        // check fails as soon as one of these gains a field, which then calls for a row in the
        // table above.
        EXPECT_EQ(empty->field_count(), 0) << empty->full_name();
    }
}

TEST(GrpcProtos, EnumerationsHaveTheirValues)
{
    // Like the message rows, it points at a descriptor owned by the generated code.
    struct Row {
        const pb::EnumDescriptor* enumeration;
        std::string values;
    };
    // The numbers need not be consecutive: the error codes go from 10 straight to 12, and closing
    // that gap would shift the meaning of the later codes for a peer built with the present
    // schema. The value 0 deserves care, because proto3 reads it when a field was not sent: an
    // unset error code means ERR_OK, and an unset compact status means UnKnownFailure.
    const Row rows[] = {
        {api::VersionServiceEnums_ErrorCode_descriptor(),
         "ERR_OK=0 ERR_UNKNOWN=1 ERR_NOT_EXIST=2 ERR_RESOURCE_LOCKED=3 ERR_DESTINATION_DISCONNECTED=4 "
         "ERR_AUTH_FAILED=5 ERR_NO_SPACE=6 ERR_CANCELLED=7 ERR_TOO_MANY_REQUESTS=8 ERR_UNDER_MAINTENANCE=9 "
         "ERR_INVALID_LINK_KEY=10 ERR_RESOURCE_BUSY=12 ERR_VAULT_NOT_MOUNTED=13 ERR_INCONSISTENT_PARAM=14 "
         "ERR_CANCELLING=15 ERR_DESTINATION_DATA_CORRUPTED=16 ERR_DESTINATION_VERSION_UNSUPPORTED=17 "
         "ERR_IMAGE_PROCEEDING=18 ERR_MISSING_LINK_KEY=19 ERR_FS_READONLY=20 ERR_SSL_VERIFY_FAILED=21"},
        {api::StorageConnection_Spec_ConnectionType_descriptor(), "Copy=0 Relink=1 Migrate=2"},
        {api::StorageConnection_Status_ServiceStatus_descriptor(), "Created=0 Ready=1 Failed=2 Deleting=3 Scanning=4"},
        {api::GetCredResponse_EncryptionMode_descriptor(), "Disabled=0 Enabled=1"},
        {api::MarkDeleteConnectionRequest_Action_descriptor(), "NotOwner=0 CancelRelink=1 IgnoreRelink=2"},
        {api::ChangeServiceStatusRequest_FailureReason_descriptor(),
         "Unknown=0 Disconnected=1 InvalidLinkKeyVersion=2"},
        {api::ReportCompactResultRequest_Status_descriptor(), "UnKnownFailure=0 Success=1"},
        {api::StorageCategory_descriptor(), "DP=0 KRM=1 S3=2 AZURE=3"},
        {api::GetOriginalWorkloadUidsResponse_Status_descriptor(), "NeverModified=0 Modified=1"},
        {api::CreateCopyTieringActivityRequest_ActionType_descriptor(), "UNKNOWN=0 COPY=1 TIERING=2"},
        {api::StrictMode_descriptor(), "TYPE_NONE=0 TYPE_DST=1 TYPE_SRC_BACKUP_CONTAINER=2 TYPE_SRC_OVX_CONTAINER=3"},
        {ver::WorkloadType_descriptor(), "PC=0 PS=1 VM=2 FS=3 GW=4 M365=5 CLOUDVM=6"},
        {ver::VersionType_descriptor(), "Backup=0 Copy=1 BackupTiering=2 CopyTiering=3"},
    };
    for (const auto& row : rows) {
        // Comparing the whole line catches an added value as well as a changed one, which checking
        // known constants one by one would not. The enum's full name is appended because the line
        // itself holds just the values.
        EXPECT_EQ(valuesOf(*row.enumeration), row.values) << row.enumeration->full_name();
    }
}

TEST(GrpcProtos, ServicesHaveTheirMethods)
{
    // The service file has no message class to name; taking its table's address links it in.
    const void* volatile serviceFile = &descriptor_table_ovx_5fservice_2eproto;
    (void)serviceFile;
    // The pool knows the files whose generated code is linked into the program and returns null
    // for others. The reference above must therefore stay, or this lookup may find nothing when
    // the generated code comes from a static library.
    const pb::FileDescriptor* file = pb::DescriptorPool::generated_pool()->FindFileByName("ovx_service.proto");
    ASSERT_NE(file, nullptr);
    // Collects one line for each method across the services in the file, in schema order, so a
    // single comparison covers missing, extra, renamed and reordered methods.
    std::string methods;
    for (int s = 0; s < file->service_count(); ++s) {
        const pb::ServiceDescriptor& service = *file->service(s);
        for (int m = 0; m < service.method_count(); ++m) {
            const pb::MethodDescriptor& method = *service.method(m);
            // Streaming is checked separately because the text built below does not show it: a
            // method switched to a stream in either direction would otherwise leave the comparison
            // unchanged.
            EXPECT_FALSE(method.client_streaming() || method.server_streaming()) << method.full_name();
            // Begins with the path gRPC uses to address the method, a slash, the full service
            // name, a slash and the method name. GetCred becomes
            // "/api.StorageConnectionService/GetCred(GetCredRequest)api.GetCredResponse". The
            // request type is given by its short name and the response type by its full name,
            // which makes google.protobuf.Empty recognizable as the shared type.
            methods += "/" + service.full_name() + "/" + method.name() + "(" + method.input_type()->name() + ")" +
                       method.output_type()->full_name() + "\n";
        }
    }
    // The adjacent literals join into one string, and the "\n" ends an entry, not the end of a
    // source line: longer entries are split over two literals. A new method needs its own "\n" at
    // the place the schema declares it. Note that BatchDestinationCopyVersionFinish shares its
    // response type with BatchCopyVersionFinish.
    EXPECT_EQ(methods,
              "/api.ExternalStorageService/GetBasicExternalStorage(GetBasicExternalStorageRequest)"
              "api.GetBasicExternalStorageResponse\n"
              "/api.StorageConnectionService/GetCred(GetCredRequest)api.GetCredResponse\n"
              "/api.StorageConnectionService/MarkDeleteConnection(MarkDeleteConnectionRequest)"
              "api.MarkDeleteConnectionResponse\n"
              "/api.StorageConnectionService/UpdateUsedSpace(UpdateUsedSpaceRequest)api.UpdateUsedSpaceResponse\n"
              "/api.StorageConnectionService/ChangeServiceStatus(ChangeServiceStatusRequest)"
              "api.ChangeServiceStatusResponse\n"
              "/api.StorageConnectionService/ListLocalAvailableConnections(ListLocalAvailableConnectionsRequest)"
              "api.ListLocalAvailableConnectionsResponse\n"
              "/api.StorageConnectionService/RecoveryConnection(RecoveryConnectionRequest)"
              "api.RecoveryConnectionResponse\n"
              "/api.StorageConnectionService/GetRecoveryConnectionStatus(GetRecoveryConnectionStatusRequest)"
              "api.GetRecoveryConnectionStatusResponse\n"
              "/api.StorageConnectionService/ReportCompactResult(ReportCompactResultRequest)google.protobuf.Empty\n"
              "/api.VersionService/BackupVersionFinish(BackupVersionFinishRequest)google.protobuf.Empty\n"
              "/api.VersionService/CopyVersionFinish(CopyVersionFinishRequest)google.protobuf.Empty\n"
              "/api.VersionService/BatchCopyVersionFinish(BatchCopyVersionFinishRequest)"
              "api.BatchCopyVersionFinishResponse\n"
              "/api.VersionService/DestinationCopyVersionFinish(DestinationCopyVersionFinishRequest)"
              "google.protobuf.Empty\n"
              "/api.VersionService/BatchDestinationCopyVersionFinish(BatchDestinationCopyVersionFinishRequest)"
              "api.BatchCopyVersionFinishResponse\n"
              "/api.VersionService/UpdateSnapshotUsage(UpdateSnapshotUsageRequest)google.protobuf.Empty\n"
              "/api.VersionService/BatchUpdateSnapshotUsage(BatchUpdateSnapshotUsageRequest)google.protobuf.Empty\n"
              "/api.VersionService/BatchUpdateCopySnapshotUsage(BatchUpdateCopySnapshotUsageRequest)"
              "google.protobuf.Empty\n"
              "/api.VersionService/RollbackCopyVersion(RollbackCopyVersionRequest)api.RollbackCopyVersionResponse\n"
              "/api.Workload/GetCurrentWorkloadUids(GetCurrentWorkloadUidsRequest)api.GetCurrentWorkloadUidsResponse\n"
              "/api.Workload/GetOriginalWorkloadUids(GetOriginalWorkloadUidsRequest)"
              "api.GetOriginalWorkloadUidsResponse\n"
              "/api.Activity/CreateCopyTieringActivity(CreateCopyTieringActivityRequest)google.protobuf.Empty\n"
              "/api.Infra/AirgapAddStrictPolicy(AirgapAddStrictPolicyRequest)google.protobuf.Empty\n"
              "/api.Infra/AirgapStrictModeSettingGet(AirgapStrictModeSettingGetRequest)"
              "api.AirgapStrictModeSettingGetResponse\n");
}

// Works on serialized bytes, since descriptors show that a field is optional but not what a sender
// and a receiver actually see when it is missing or empty.
TEST(GrpcProtos, AbsentOptionalFieldIsNotOnTheWire)
{
    api::ReportCompactResultRequest request;
    EXPECT_EQ(request.SerializeAsString(), "");
    request.set_connection_id("");
    // An optional field that was set is written even when empty: 0x0a is field 1 with wire type 2
    // (1 << 3 | 2 = 10), and 0x00 is the length. The explicit size 2 is needed because the second
    // byte is a NUL, at which a string built from the bare literal would end.
    EXPECT_EQ(request.SerializeAsString(), std::string("\x0a\x00", 2));

    api::GetCredResponse response;
    // Zero bytes are a valid message with nothing set, so parsing succeeds. Code that receives
    // such a response cannot rely on a parse error to notice that the credentials are missing.
    ASSERT_TRUE(response.ParseFromString(""));
    EXPECT_FALSE(response.has_storage_cred_info());
    // Reading an absent submessage returns its default instance, whose category is 0 and thus DP.
    // An answer without credentials therefore looks like a DP storage unless has_storage_cred_info
    // is asked first.
    EXPECT_EQ(response.storage_cred_info().storage_category(), api::DP);
    EXPECT_FALSE(response.storage_cred_info().has_cert());

    // An empty certificate is one; an absent one is none.
    api::StorageCredInfo cred;
    // Sent through serialization and back because presence has to survive the wire, not just the
    // setter. Without the optional keyword the empty string would not be written, and the receiver
    // could not tell it from a missing certificate.
    cred.set_cert("");
    api::StorageCredInfo parsed;
    ASSERT_TRUE(parsed.ParseFromString(cred.SerializeAsString()));
    EXPECT_TRUE(parsed.has_cert());

    // The connection string is field 100: tag (100 << 3 | 2) as a two-byte varint.
    api::AzureInfo azure;
    azure.set_connection_string("x");
    // Worked out: 100 << 3 | 2 is 802. Its low seven bits are 0x22, which with the continuation
    // bit give 0xa2, and the remaining bits, 802 >> 7, give 0x06. Then come the length 1 and the
    // "x". The hex escape \x01 ends before the "x" because that is not a hex digit.
    EXPECT_EQ(azure.SerializeAsString(), std::string("\xa2\x06\x01x", 4));
}

// Here the request and response types are nested in a message named after the method, so their
// short names say nothing about the call. The test checks that pattern for each method and puts
// just the paths into the compared text.
TEST(GrpcProtos, BackupRepositoryAndJobQueueServicesAreUnaryUnderTheirFullNames)
{
    // Serves to link the generated file in, as in the test for the other service file. The pointer
    // itself is volatile, so the compiler must perform its initialization and cannot drop the
    // reference to the table.
    const void* volatile serviceFile = &descriptor_table_backup_5fservice_2eproto;
    (void)serviceFile;
    const pb::FileDescriptor* file = pb::DescriptorPool::generated_pool()->FindFileByName("backup_service.proto");
    ASSERT_NE(file, nullptr);
    std::string methods;
    // Looks the two services up by name, so their order in the file does not matter, and another
    // service declared there would not affect this test. The order of the methods within each
    // service does matter.
    for (const char* name : {"BackupRepo", "BackupJobQueue"}) {
        const pb::ServiceDescriptor* service = file->FindServiceByName(name);
        // Fatal, because the loop below dereferences the service; the name is printed since the
        // null pointer would not tell which of the two is missing.
        ASSERT_NE(service, nullptr) << name;
        for (int m = 0; m < service->method_count(); ++m) {
            const pb::MethodDescriptor& method = *service->method(m);
            EXPECT_FALSE(method.client_streaming() || method.server_streaming()) << method.full_name();
            EXPECT_EQ(method.input_type()->name(), "Request");
            EXPECT_EQ(method.output_type()->name(), "Response");
            // The enclosing message must carry the method's name. For DeleteTargets_V2 that is
            // DeleteTargets_V2 with a nested Request; a method wired to the Request of another
            // call would pass the two name checks above and fail here.
            EXPECT_EQ(method.input_type()->containing_type()->name(), method.name());
            methods += "/" + service->full_name() + "/" + method.name() + "\n";
        }
    }
    // There are 15 paths for BackupRepo followed by 11 for BackupJobQueue. The package in them,
    // which includes V1, is part of the path a client sends, so renaming the package would make
    // existing clients call methods the server does not have.
    EXPECT_EQ(methods, "/DedupEngine.Grpc.BackupService.V1.BackupRepo/PrepareServerRepo\n"
                       "/DedupEngine.Grpc.BackupService.V1.BackupRepo/DeleteServerRepo\n"
                       "/DedupEngine.Grpc.BackupService.V1.BackupRepo/DeleteVyreAccount\n"
                       "/DedupEngine.Grpc.BackupService.V1.BackupRepo/GetRepoStorageUsage\n"
                       "/DedupEngine.Grpc.BackupService.V1.BackupRepo/UpdateRepoStorageUsage\n"
                       "/DedupEngine.Grpc.BackupService.V1.BackupRepo/DeleteTargets\n"
                       "/DedupEngine.Grpc.BackupService.V1.BackupRepo/DeleteTargets_V2\n"
                       "/DedupEngine.Grpc.BackupService.V1.BackupRepo/GetTargetDeltaSize\n"
                       "/DedupEngine.Grpc.BackupService.V1.BackupRepo/BatchGetSnapshotUsage\n"
                       "/DedupEngine.Grpc.BackupService.V1.BackupRepo/BatchGetCopySnapshotUsage\n"
                       "/DedupEngine.Grpc.BackupService.V1.BackupRepo/GetRepoTargetStatistics\n"
                       "/DedupEngine.Grpc.BackupService.V1.BackupRepo/TriggerCompact\n"
                       "/DedupEngine.Grpc.BackupService.V1.BackupRepo/GetActiveAccount\n"
                       "/DedupEngine.Grpc.BackupService.V1.BackupRepo/LaunchUnlinkJobs\n"
                       "/DedupEngine.Grpc.BackupService.V1.BackupRepo/TriggerVyreMigration\n"
                       "/DedupEngine.Grpc.BackupService.V1.BackupJobQueue/GetJob\n"
                       "/DedupEngine.Grpc.BackupService.V1.BackupJobQueue/GetJobByToken\n"
                       "/DedupEngine.Grpc.BackupService.V1.BackupJobQueue/RemoveJob\n"
                       "/DedupEngine.Grpc.BackupService.V1.BackupJobQueue/RemoveBackupJobByToken\n"
                       "/DedupEngine.Grpc.BackupService.V1.BackupJobQueue/GetBlockUpgradeJobCount\n"
                       "/DedupEngine.Grpc.BackupService.V1.BackupJobQueue/TryRemoveBackupJobByJobParam\n"
                       "/DedupEngine.Grpc.BackupService.V1.BackupJobQueue/SetMaxConcurrent\n"
                       "/DedupEngine.Grpc.BackupService.V1.BackupJobQueue/SearchJobs\n"
                       "/DedupEngine.Grpc.BackupService.V1.BackupJobQueue/SetMaintenanceMode\n"
                       "/DedupEngine.Grpc.BackupService.V1.BackupJobQueue/ReloadJobQueueConfig\n"
                       "/DedupEngine.Grpc.BackupService.V1.BackupJobQueue/WaitJobUntil\n");
    // The option sits on the enclosing message and not on a field, so signatureOf would not show
    // it. DeleteTargets remains among the paths above next to DeleteTargets_V2: being deprecated
    // does not remove a method from the service.
    EXPECT_TRUE(repo::DeleteTargets::descriptor()->options().deprecated());
}
