#include <ipc.pb.h>
#include <oracle.pb.h>

#include <google/protobuf/descriptor.pb.h>

#include <gtest/gtest.h>

#include <string>

namespace {

std::string hexOf(const std::string& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char byte : bytes) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0xf];
    }
    return hex;
}

// Field numbers and types are the contract between the service and the proxy: each message below must keep
// these exact bytes.
oracle::Instance sampleInstance()
{
    oracle::Instance instance;
    instance.set_status(oracle::DBStatus::INACTIVE);
    instance.set_instance_type(oracle::InstanceType::ASM);
    instance.set_version("19.3.0.0.0");
    instance.mutable_name()->set_name("ORCL");
    instance.mutable_name()->set_banner("Oracle");
    oracle::DBFile* data = instance.add_data_file();
    data->set_path("+DATA/a.dbf");
    data->set_size(1048576);
    instance.set_open_mode(oracle::OpenMode::MOUNTED);
    instance.set_log_mode(oracle::LogMode::ARCHIVELOG);
    oracle::BackupInfo* backup = instance.mutable_backup_info();
    backup->set_dbid(1234567890);
    backup->set_min_checkpoint(99);
    oracle::ArchiveInfo* archive = backup->add_archive_infos();
    archive->set_thread(1);
    archive->set_block_size(512);
    archive->set_rec_id(7);
    backup->set_min_time("2024-01-02:03:04:05");
    instance.set_sid("orcl1");
    instance.set_is_data_guard(true);
    oracle::PDB* pdb = instance.add_pdbs();
    pdb->set_name("PDB1");
    pdb->set_guid("G");
    pdb->set_open_mode(oracle::PDBOpenMode::READ_WRITE);
    instance.set_pfile_content("x");
    instance.set_pfile_meta("oracle:oinstall:416");
    instance.set_is_rac(true);
    instance.set_is_asm(true);
    return instance;
}

} // namespace

TEST(OracleProxyWireFormat, MessagesKeepTheirGoldenBytes)
{
    ipc::Request request;
    request.set_type(ipc::BACKUP_BEGIN);
    request.mutable_auth_info()->set_type(ipc::ACCOUNT_AUTH);
    request.mutable_auth_info()->set_user("sys");
    request.mutable_auth_info()->set_password("pw");
    oracle::OraTab oratab;
    oratab.set_sid("ORCL");
    oratab.set_home("/u01");
    oratab.set_auto_start(true);
    request.mutable_message()->PackFrom(oratab);

    ipc::Response response;
    response.set_type(ipc::ERR_ORACLE);
    response.set_error_string("ORA-01034");
    response.set_error_code(1034);

    ipc::OracleRecoverDatabaseRequest recover;
    (*recover.mutable_mount_map())["/u01"] = "/mnt/u01";
    recover.set_until_time("2024-01-02:03:04:05");
    (*recover.mutable_path_map())["+DATA"] = "+NEW";

    ipc::MountASMRequest mount;
    (*mount.mutable_dg_map())["DATA"] = "DATA2";

    ipc::renameDGRequest rename;
    rename.set_old_dg_name("A");
    rename.set_new_dg_name("B");
    rename.add_asm_strings("/dev/sdb");

    oracle::ErrorMessage error;
    error.set_error_string("e");
    error.set_error_code(-1);
    error.set_id("orcl");

    const struct {
        const char* name;
        std::string bytes;
        const char* golden;
    } cases[] = {
        {"request", request.SerializeAsString(),
         "0805120b080112037379731a0270771a330a21747970652e676f6f676c65617069732e636f6d2f6f7261636c652e4f7261546162120e"
         "0a044f52434c12042f7530311801"},
        {"response", response.SerializeAsString(), "080412094f52412d3031303334208a08"},
        {"instance", sampleInstance().SerializeAsString(),
         "080110011a0a31392e332e302e302e30220e0a044f52434c12064f7261636c653a110a0b2b444154412f612e646266108080405002580"
         "1"
         "622608d285d8cc0410633207380750015880043a13323032342d30312d30323a30333a30343a30356a056f72636c3170017a0b0a0450"
         "4442311201471801820101788a01136f7261636c653a6f696e7374616c6c3a343136900101980101"},
        {"recover", recover.SerializeAsString(),
         "12100a042f75303112082f6d6e742f7530312213323032342d30312d30323a30333a30343a30352a0d0a052b4441544112042b4e455"
         "7"},
        {"mount", mount.SerializeAsString(), "0a0d0a044441544112054441544132"},
        {"rename", rename.SerializeAsString(), "0a01411201421a082f6465762f736462"},
        {"error", error.SerializeAsString(), "0a016510ffffffffffffffffff011a046f72636c"},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(hexOf(row.bytes), row.golden) << row.name;
    }
}

TEST(OracleProxyWireFormat, PayloadRoundTripsThroughAny)
{
    ipc::Request request;
    request.mutable_message()->PackFrom(sampleInstance());
    ipc::Request parsed;
    ASSERT_TRUE(parsed.ParseFromString(request.SerializeAsString()));
    EXPECT_EQ(parsed.type(), ipc::INIT) << "a request without a type is an INIT";
    EXPECT_EQ(parsed.message().type_url(), "type.googleapis.com/oracle.Instance");
    EXPECT_FALSE(parsed.message().Is<oracle::OraTab>());
    oracle::Instance instance;
    ASSERT_TRUE(parsed.message().UnpackTo(&instance));
    EXPECT_EQ(instance.SerializeAsString(), sampleInstance().SerializeAsString());
    EXPECT_EQ(instance.backup_info().min_sequence(), 0u);
}

TEST(OracleProxyWireFormat, EnumsAreOpenAndTheOracleTextIsOption9527)
{
    EXPECT_EQ(oracle::custom_string.number(), 9527);
    const google::protobuf::FieldDescriptor* option =
        google::protobuf::EnumValueOptions::descriptor()->file()->pool()->FindExtensionByName("oracle.custom_string");
    ASSERT_NE(option, nullptr);
    EXPECT_EQ(option->number(), 9527);

    // A request type the proxy does not know travels unchanged.
    ipc::Request request;
    request.set_type(static_cast<ipc::RequestType>(42));
    ipc::Request parsed;
    ASSERT_TRUE(parsed.ParseFromString(request.SerializeAsString()));
    EXPECT_EQ(static_cast<int>(parsed.type()), 42);
}
