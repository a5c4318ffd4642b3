// SPDX-License-Identifier: MIT
// The signature checker on Windows: the system decides.  CryptoAPI decodes
// the SignedData and verifies the signer's signature, BCrypt computes the
// image digest over the ranges pe_signature.hpp gives (so that a file is
// tampered or malformed for the same reasons as elsewhere), and
// WinVerifyTrust, with the machine's own roots and policy, decides whether
// a signature that holds is trusted.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <bcrypt.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstring>

#include "os_windows.hpp"
#include "signature.hpp"
#include "signer_pin.hpp"

namespace kestrom {

namespace {

const DWORD encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// A decoded message, closed when it goes.
struct Message {
	HCRYPTMSG msg = nullptr;
	~Message()
	{
		if (msg)
			CryptMsgClose(msg);
	}
	bool decode(const BYTE *der, std::size_t n)
	{
		msg = CryptMsgOpenToDecode(encoding, 0, 0, 0, nullptr, nullptr);
		return msg && n <= maxSignatureSize && CryptMsgUpdate(msg, der, static_cast<DWORD>(n), TRUE);
	}
	// A parameter's bytes; empty when the message has none.
	std::vector<BYTE> param(DWORD type, DWORD index = 0) const
	{
		DWORD n = 0;
		std::vector<BYTE> out;
		if (!CryptMsgGetParam(msg, type, index, nullptr, &n) || !n)
			return out;
		out.resize(n);
		if (!CryptMsgGetParam(msg, type, index, out.data(), &n))
			return {};
		out.resize(n);
		return out;
	}
};

// What CryptDecodeObjectEx allocates, freed with LocalFree.
template <class T> struct Decoded {
	T *p = nullptr;
	~Decoded() { LocalFree(p); }
	bool decode(LPCSTR type, const BYTE *der, DWORD n)
	{
		DWORD size = 0;
		return CryptDecodeObjectEx(encoding, type, der, n, CRYPT_DECODE_ALLOC_FLAG, nullptr, &p, &size) &&
		       p;
	}
};

// The Authenticode content of a decoded SignedData: its image digest's
// algorithm and value, or why it has none.
const char *spcContent(const Message &m, Decoded<SPC_INDIRECT_DATA_CONTENT> &out)
{
	std::vector<BYTE> type = m.param(CMSG_TYPE_PARAM);
	if (type.size() != sizeof(DWORD) || *reinterpret_cast<const DWORD *>(type.data()) != CMSG_SIGNED)
		return "the signature is not PKCS#7 SignedData";
	std::vector<BYTE> inner = m.param(CMSG_INNER_CONTENT_TYPE_PARAM);
	if (inner.empty() || std::strncmp(reinterpret_cast<const char *>(inner.data()), SPC_INDIRECT_DATA_OBJID,
					  inner.size()) != 0)
		return "the signature is not over an SpcIndirectDataContent";
	std::vector<BYTE> content = m.param(CMSG_CONTENT_PARAM);
	if (content.empty() ||
	    !out.decode(SPC_INDIRECT_DATA_CONTENT_STRUCT, content.data(), static_cast<DWORD>(content.size())) ||
	    !out.p->DigestAlgorithm.pszObjId)
		return "the SpcIndirectDataContent holds no DigestInfo";
	return nullptr;
}

const wchar_t *bcryptAlgorithm(const std::string &name)
{
	if (name == "md5")
		return BCRYPT_MD5_ALGORITHM;
	if (name == "sha1")
		return BCRYPT_SHA1_ALGORITHM;
	if (name == "sha256")
		return BCRYPT_SHA256_ALGORITHM;
	if (name == "sha384")
		return BCRYPT_SHA384_ALGORITHM;
	if (name == "sha512")
		return BCRYPT_SHA512_ALGORITHM;
	return nullptr;
}

// One hash of BCrypt's, closed when it goes.
struct Hash {
	BCRYPT_ALG_HANDLE alg = nullptr;
	BCRYPT_HASH_HANDLE hash = nullptr;
	bool ok = true;
	~Hash()
	{
		if (hash)
			BCryptDestroyHash(hash);
		if (alg)
			BCryptCloseAlgorithmProvider(alg, 0);
	}
	bool open(const wchar_t *name)
	{
		return BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, name, nullptr, 0)) &&
		       BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0));
	}
	std::vector<BYTE> finish()
	{
		DWORD size = 0, got = 0;
		std::vector<BYTE> out;
		if (!ok || !BCRYPT_SUCCESS(BCryptGetProperty(alg, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&size),
							     sizeof size, &got, 0)))
			return out;
		out.resize(size);
		if (!BCRYPT_SUCCESS(BCryptFinishHash(hash, out.data(), size, 0)))
			out.clear();
		return out;
	}
};

void hashSink(void *ctx, const unsigned char *data, std::size_t n)
{
	Hash *h = static_cast<Hash *>(ctx);
	h->ok = h->ok && BCRYPT_SUCCESS(BCryptHashData(h->hash, const_cast<PUCHAR>(data), static_cast<ULONG>(n), 0));
}

// The SHA-256 that the pin rule takes.
bool sha256(const unsigned char *data, std::size_t n, unsigned char *out)
{
	Hash h;
	if (!h.open(BCRYPT_SHA256_ALGORITHM))
		return false;
	hashSink(&h, data, n);
	std::vector<BYTE> got = h.finish();
	if (got.size() != sha256Size)
		return false;
	std::memcpy(out, got.data(), sha256Size);
	return true;
}

std::string nameOf(PCCERT_CONTEXT cert, DWORD flags, const char *oid)
{
	wchar_t b[512];
	DWORD n = CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, flags, const_cast<char *>(oid), b, 512);
	return n > 1 ? os::toUtf8(b) : "";
}

std::string timeText(const FILETIME &ft)
{
	SYSTEMTIME st;
	if (!FileTimeToSystemTime(&ft, &st))
		return "";
	return isoTime(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
}

// The time of a timestamp countersignature among the signer's unsigned
// attributes, and the digest algorithms of the nested signatures.
void unsignedAttributes(const Message &m, Signature &s)
{
	std::vector<BYTE> b = m.param(CMSG_SIGNER_UNAUTH_ATTR_PARAM);
	if (b.size() < sizeof(CRYPT_ATTRIBUTES))
		return;
	const auto *attrs = reinterpret_cast<const CRYPT_ATTRIBUTES *>(b.data());
	for (DWORD i = 0; i < attrs->cAttr; i++) {
		const CRYPT_ATTRIBUTE &a = attrs->rgAttr[i];
		if (!a.pszObjId || !a.cValue)
			continue;
		std::string oid = a.pszObjId;
		const CRYPT_ATTR_BLOB &v = a.rgValue[0];
		if (oid == nestedSignatureOid) {
			for (DWORD k = 0; k < a.cValue; k++) {
				Message nested;
				Decoded<SPC_INDIRECT_DATA_CONTENT> spc;
				const CRYPT_ATTR_BLOB &value = a.rgValue[k];
				bool ok = !pastCaps(value.pbData, value.cbData) && nested.decode(value.pbData, value.cbData) &&
					  !spcContent(nested, spc);
				s.nested.push_back(ok ? digestAlgorithmName(spc.p->DigestAlgorithm.pszObjId) : "unknown");
			}
		} else if (oid == szOID_RSA_counterSign && s.timestamp.empty()) {
			Decoded<CMSG_SIGNER_INFO> si;
			if (!si.decode(PKCS7_SIGNER_INFO, v.pbData, v.cbData))
				continue;
			for (DWORD k = 0; k < si.p->AuthAttrs.cAttr; k++) {
				const CRYPT_ATTRIBUTE &t = si.p->AuthAttrs.rgAttr[k];
				FILETIME ft;
				DWORD n = sizeof ft;
				if (t.pszObjId && std::strcmp(t.pszObjId, szOID_RSA_signingTime) == 0 && t.cValue &&
				    CryptDecodeObjectEx(encoding, szOID_RSA_signingTime, t.rgValue[0].pbData,
							t.rgValue[0].cbData, 0, nullptr, &ft, &n))
					s.timestamp = timeText(ft);
			}
		} else if (oid == rfc3161TimestampOid && s.timestamp.empty()) {
			Message token;
			Decoded<CRYPT_TIMESTAMP_INFO> info;
			std::vector<BYTE> tst;
			if (token.decode(v.pbData, v.cbData))
				tst = token.param(CMSG_CONTENT_PARAM);
			if (!tst.empty() && info.decode(TIMESTAMP_INFO, tst.data(), static_cast<DWORD>(tst.size())))
				s.timestamp = timeText(info.p->ftTime);
		}
	}
}

// Why Windows' trust policy refuses a signature that holds.
const char *trustFailure(LONG r)
{
	switch (static_cast<HRESULT>(r)) {
	case CERT_E_UNTRUSTEDROOT:
	case CERT_E_CHAINING:
	case CERT_E_UNTRUSTEDTESTROOT:
	case TRUST_E_EXPLICIT_DISTRUST:
		return "the signer's chain does not reach a trusted root";
	case CERT_E_WRONG_USAGE:
		return "the signer's certificate is not for code signing";
	case CERT_E_EXPIRED:
		return "the signer's certificate was not valid at signing time";
	case TRUST_E_TIME_STAMP:
		return "the timestamp does not verify";
	case CERT_E_REVOKED:
		return "the signer's certificate is revoked";
	}
	return "Windows' trust policy refuses it";
}

// A signature decoded, with its signer's certificate, which the message's
// own store holds.
struct Authenticode : DecodedSignature {
	Message m;
	Decoded<SPC_INDIRECT_DATA_CONTENT> spc;
	const wchar_t *algorithm = nullptr;
	HCERTSTORE store = nullptr;
	PCCERT_CONTEXT cert = nullptr;

	Authenticode() = default;
	Authenticode(const Authenticode &) = delete;
	~Authenticode() override
	{
		if (cert)
			CertFreeCertificateContext(cert);
		if (store)
			CertCloseStore(store, 0);
	}
};

// The SignedData in a.der, or why it is not an Authenticode signature.
const char *decode(Authenticode &a)
{
	if (!a.m.decode(a.der.data(), a.der.size()))
		return "the signature is not PKCS#7 that can be parsed";
	if (const char *why = spcContent(a.m, a.spc))
		return why;
	a.digest = digestAlgorithmName(a.spc.p->DigestAlgorithm.pszObjId);
	if (!(a.algorithm = bcryptAlgorithm(a.digest)))
		return "the image digest's algorithm is not one the tool knows";
	const CRYPT_HASH_BLOB &want = a.spc.p->Digest;
	a.imageDigest.assign(want.pbData, want.pbData + want.cbData);
	std::vector<BYTE> count = a.m.param(CMSG_SIGNER_COUNT_PARAM);
	if (count.size() != sizeof(DWORD) || *reinterpret_cast<const DWORD *>(count.data()) != 1)
		return "the signature does not have exactly one signer";
	std::vector<BYTE> certInfo = a.m.param(CMSG_SIGNER_CERT_INFO_PARAM);
	a.store = CertOpenStore(CERT_STORE_PROV_MSG, encoding, 0, 0, a.m.msg);
	if (a.store && certInfo.size() >= sizeof(CERT_INFO))
		a.cert = CertGetSubjectCertificateFromStore(a.store, encoding,
							    reinterpret_cast<PCERT_INFO>(certInfo.data()));
	if (!a.cert)
		return "the signer's certificate is not in the signature";
	a.signer = subjectText(nameOf(a.cert, 0, szOID_COMMON_NAME), nameOf(a.cert, 0, szOID_ORGANIZATION_NAME));
	a.issuer = nameOf(a.cert, CERT_NAME_ISSUER_FLAG, szOID_COMMON_NAME);
	if (const char *key = a.cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId)
		a.keyOid = key;
	a.certificate.assign(a.cert->pbCertEncoded, a.cert->pbCertEncoded + a.cert->cbCertEncoded);
	return nullptr;
}

// One image digest of BCrypt's being computed.
class BcryptHash : public ImageHash {
public:
	Hash h;
	void update(const unsigned char *data, std::size_t n) override { hashSink(&h, data, n); }
	std::vector<unsigned char> finish() override { return h.finish(); }
};

// Windows' trust policy's answer for the image's file, named path: read
// through the handle that the check holds, so that the policy sees the
// file whose bytes were checked (opened without writers), not whatever the
// path names by then.
LONG policy(const ImageBytes &image, const std::string &path)
{
	std::wstring wide = os::toWide(path);
	WINTRUST_FILE_INFO file{};
	file.cbStruct = sizeof file;
	file.pcwszFilePath = wide.c_str();
	if (const os::File *f = image.file())
		file.hFile = static_cast<HANDLE>(os::nativeHandle(*f));
	WINTRUST_DATA data{};
	data.cbStruct = sizeof data;
	data.dwUIChoice = WTD_UI_NONE;
	data.fdwRevocationChecks = WTD_REVOKE_NONE;
	data.dwUnionChoice = WTD_CHOICE_FILE;
	data.pFile = &file;
	data.dwStateAction = WTD_STATEACTION_VERIFY;
	data.dwProvFlags = WTD_REVOCATION_CHECK_NONE | WTD_CACHE_ONLY_URL_RETRIEVAL;
	GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
	LONG r = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
	data.dwStateAction = WTD_STATEACTION_CLOSE;
	WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
	return r;
}

// The Windows checker's part of checkSignature, for one check of the
// image's file, named path.
class WindowsPlatform : public SignaturePlatform {
public:
	WindowsPlatform(const ImageBytes &image, const std::string &path) : image_(image), path_(path) {}

	Error decode(std::vector<unsigned char> der, std::unique_ptr<DecodedSignature> &out) override
	{
		auto a = std::make_unique<Authenticode>();
		a->der = std::move(der);
		if (const char *why = kestrom::decode(*a))
			return why;
		out = std::move(a);
		return {};
	}
	void describe(DecodedSignature &d, Signature &s) override
	{
		unsignedAttributes(static_cast<Authenticode &>(d).m, s);
	}
	std::unique_ptr<ImageHash> hash(const DecodedSignature &d) override
	{
		auto h = std::make_unique<BcryptHash>();
		return h->h.open(static_cast<const Authenticode &>(d).algorithm) ? std::move(h) : nullptr;
	}
	Verified verify(DecodedSignature &d) override
	{
		auto &a = static_cast<Authenticode &>(d);
		if (CryptMsgControl(a.m.msg, 0, CMSG_CTRL_VERIFY_SIGNATURE, a.cert->pCertInfo))
			return Verified::yes;
		// A key other than RSA may be one that this crypt32 cannot verify
		// with (Wine's takes RSA alone): not a sign that the file changed.
		return !a.keyOid.empty() && a.keyOid != szOID_RSA_RSA ? Verified::unsupportedKey : Verified::no;
	}
	std::vector<std::string> trust(DecodedSignature &) override
	{
		LONG r = policy(image_, path_);
		if (r == ERROR_SUCCESS)
			return {};
		return {trustFailure(r)};
	}

private:
	const ImageBytes &image_;
	const std::string &path_;
};

} // namespace

struct SignatureChecker::State {
	SignerPins pins;
};

SignatureChecker::SignatureChecker() : state_(std::make_unique<State>()) {}

SignatureChecker::~SignatureChecker() = default;

Error SignatureChecker::open(const std::string &module)
{
	if (!module.empty())
		return "--signature-module is not for Windows, whose own policy checks";
	return {};
}

Error SignatureChecker::failure() const
{
	return {};
}

Error SignatureChecker::trust(const std::string &)
{
	return "--trust is not for Windows, whose own roots and policy decide";
}

void SignatureChecker::pin(const std::vector<SignerPin> &pins)
{
	state_->pins = pins;
}

Signature SignatureChecker::check(const ImageBytes &image, const std::string &path)
{
	WindowsPlatform platform(image, path);
	return checkSignature(image, platform, state_->pins, sha256);
}

} // namespace kestrom
