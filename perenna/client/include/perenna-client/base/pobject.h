// A self-contained variant value with a JSON-like text form, passed between the service's backup and restore
// workers. It owns its payload and copies deeply; one value is used by one thread at a time.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class PObject {
public:
    enum Type : int {
        NullType = 0,
        ArrayType = 1,
        ObjectType = 2,
        IntegerType = 3,
        StringType = 4,
        FileRangeType = 5,
        HashedFileRangeType = 6,
        BinaryType = 7,
    };

    using Array = std::vector<PObject>;
    using Object = std::map<std::string, PObject>;

    struct FileRange {
        uint64_t offset = 0;
        uint64_t length = 0;
        std::string path;
    };

    struct HashedFileRange {
        std::string path;
        uint64_t offset = 0;
        uint64_t length = 0;
        std::string hash_algo;
        std::string send_hash;
        std::string recv_hash;
    };

    // A byte block from the C allocator.
    class Binary {
    public:
        Binary() = default;
        Binary(const Binary& other);
        Binary& operator=(const Binary& other);
        ~Binary();

        // 0, or -1 when memory cannot be had (the block unchanged).
        int assign(const void* bytes, uint32_t count);
        // Takes over the `count` bytes at `bytes`, a block of the C allocator (malloc, posix_memalign), so that
        // data read in place need not be copied; the old block is freed.
        void adopt(void* bytes, uint32_t count);
        // Storage becomes exactly `count` bytes when it exceeds the capacity or is below half of it.
        int reserve(uint32_t count);
        // Zeroes the allocated bytes; size 0.
        void clear();
        // Size `count`, the bytes kept up to it and zeros after them; -1 when memory cannot be had (unchanged).
        int resize(uint32_t count);

        uint32_t size() const { return _size; }
        uint32_t capacity() const { return _capacity; }
        const unsigned char* data() const { return _data; }
        unsigned char* data() { return _data; }

    private:
        uint32_t _size = 0;
        uint32_t _capacity = 0;
        unsigned char* _data = nullptr;
    };

    PObject() = default;
    PObject(const PObject& other);
    PObject(PObject&& other) noexcept;
    PObject(const char* value);
    PObject(const std::string& value);
    PObject(uint64_t value);
    PObject(const Binary& value);
    ~PObject();

    PObject& operator=(const PObject& other);
    PObject& operator=(PObject&& other) noexcept;
    PObject& operator=(const std::string& value);
    PObject& operator=(const char* value);
    PObject& operator=(uint64_t value);
    PObject& operator=(unsigned long long value);
    PObject& operator=(uint32_t value);
    PObject& operator=(int value); // sign-extended
    PObject& operator=(bool value);
    PObject& operator=(const Array& value);
    PObject& operator=(const Object& value);
    PObject& operator=(const FileRange& value);
    PObject& operator=(const HashedFileRange& value);
    PObject& operator=(const Binary& value);

    void clear();
    Type type() const { return _type; }

    bool isNull() const { return _type == NullType; }
    bool isArray() const { return _type == ArrayType; }
    bool isObject() const { return _type == ObjectType; }
    bool isInteger() const { return _type == IntegerType; }
    bool isString() const { return _type == StringType; }
    bool isFileRange() const { return _type == FileRangeType; }
    bool isHashedFileRange() const { return _type == HashedFileRangeType; }
    bool isBinary() const { return _type == BinaryType; }
    bool empty() const;
    std::vector<std::string> getMemberNames() const;
    bool isMember(const std::string& key) const;

    // An integer gives its low 32 bits in decimal.
    std::string asString() const;
    uint64_t asUInt64() const;
    int64_t asInt64() const { return static_cast<int64_t>(asUInt64()); }
    uint32_t asUInt() const { return static_cast<uint32_t>(asUInt64()); }
    int32_t asInt() const { return static_cast<int32_t>(asUInt64()); }
    bool asBool() const;
    // The payload, or the shared empty one of its kind.
    const Object& asObject() const;
    const Array& asArray() const;
    const FileRange& asFileRange() const;
    const HashedFileRange& asHashedFileRange() const;
    const Binary& asBinary() const;
    // The member, or the shared null value.
    const PObject& get(const std::string& key) const;
    // An array's element or an object's member in key order, or the shared null value.
    const PObject& get(size_t index) const;

    // Turn the value into the kind first when it holds another.
    Object& object();
    Array& array();
    FileRange& fileRange();
    HashedFileRange& hashedFileRange();
    Binary& binary();
    // A non-object becomes an empty object; a missing key is inserted as null.
    PObject& operator[](const std::string& key);
    // Throws std::out_of_range "out_of_range: PObject::operator[]" past the end.
    PObject& operator[](size_t index);

    std::string toString() const;
    std::string toEscapedString() const;
    std::string toStyledString() const;
    static std::string escapeString(const std::string& text);

private:
    void write(std::string& out, bool escaped) const;
    static void newlineIndent(std::string& out, int level);
    template <typename Payload> void replace(Type type, Payload* payload);
    template <typename Payload> Payload& payloadAs() const { return *static_cast<Payload*>(_payload); }

    Type _type = NullType;
    void* _payload = nullptr;
};

// Replaces member `key` of every object in `value`, at any depth, by asterisks as long as its text.
void maskJsonMember(const std::string& key, Json::Value& value);
