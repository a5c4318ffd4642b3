// SPDX-License-Identifier: MIT
// The Windows signature checker linked into this program and called
// directly on the files make_signed.py signed, with the system's answers
// changed where Wine gives no such answer of its own.  The checker reaches
// crypt32, bcrypt and wintrust through this program's import table, whose
// entries are patched once to go through hooks of ours: a chosen call
// fails on its Nth use, or answers what a crafted signature decodes to, or,
// for an RFC 3161 token's TSTInfo, which Wine's crypt32 does not decode,
// what Windows' decoder gives.  Every hook also counts what was opened and
// closed, and refuses what Windows refuses or does not take: a null
// handle, flags where the calls take none (or none of those given), and a
// provider handle where one is to be NULL.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <bcrypt.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "../import_hook.hpp"

#include <gtest/gtest.h>

#include "signature.hpp"
#include "signer_pin.hpp"

namespace {

using kestrom::Signature;
using kestrom::SignatureStatus;

std::string signedPath(const std::string &file)
{
	std::string p = SIGNED_DIR "/" + file;
	for (char &c : p)
		if (c == '/')
			c = '\\';
	return p;
}

// One call made to fail, from its first to its last use after the Failing
// was made (counted from 1).  A call is named as the hooks name it: with
// the parameter asked for, "CryptMsgGetParam 1", the structure decoded,
// "CryptDecodeObjectEx 500", or the name's OID, "CertGetNameStringW 2.5.4.3".
struct Plan {
	std::string call;
	int first = 0, last = 0, uses = 0;
};
Plan plan;

bool failsNow(const std::string &call)
{
	if (call != plan.call)
		return false;
	plan.uses++;
	return plan.uses >= plan.first && plan.uses <= plan.last;
}

class Failing {
public:
	Failing(const std::string &call, int first = 1, int last = 0) { plan = {call, first, last ? last : first, 0}; }
	~Failing() { plan = {}; }
	Failing(const Failing &) = delete;
	Failing &operator=(const Failing &) = delete;
	int uses() const { return plan.uses; }
};

// What a check left open (each kind's count of opens less closes) and the
// misuses the hooks saw, cleared by each check.
struct Ledger {
	int messages = 0, stores = 0, certificates = 0, providers = 0, hashes = 0;
	std::set<void *> decoded; // CryptDecodeObjectEx's allocations, not yet freed
	std::vector<std::string> misuse;
	std::string open() const
	{
		std::string s;
		auto one = [&](const char *what, int n) {
			if (n)
				s += std::string(s.empty() ? "" : ", ") + what + " " + std::to_string(n);
		};
		one("messages", messages);
		one("stores", stores);
		one("certificates", certificates);
		one("providers", providers);
		one("hashes", hashes);
		one("decoded", static_cast<int>(decoded.size()));
		return s;
	}
};
Ledger ledger;

void misused(const std::string &what) { ledger.misuse.push_back(what); }

// Edits of decoded answers, as a crafted signature would decode: the
// signer's unsigned attributes, a countersignature's SignerInfo, the
// SpcIndirectDataContent.
std::function<void(CRYPT_ATTRIBUTES &)> editUnsigned;
std::function<void(CMSG_SIGNER_INFO &)> editCountersigner;
std::function<void(SPC_INDIRECT_DATA_CONTENT &)> editContent;
// The names CertGetNameStringW gives, in place of the certificate's.
std::wstring nameGiven;

std::string structName(LPCSTR type)
{
	return IS_INTRESOURCE(type) ? std::to_string(reinterpret_cast<ULONG_PTR>(type)) : std::string(type);
}

decltype(&CryptMsgOpenToDecode) realCryptMsgOpenToDecode;
decltype(&CryptMsgUpdate) realCryptMsgUpdate;
decltype(&CryptMsgGetParam) realCryptMsgGetParam;
decltype(&CryptMsgControl) realCryptMsgControl;
decltype(&CryptMsgClose) realCryptMsgClose;
decltype(&CryptDecodeObjectEx) realCryptDecodeObjectEx;
decltype(&CertOpenStore) realCertOpenStore;
decltype(&CertCloseStore) realCertCloseStore;
decltype(&CertGetSubjectCertificateFromStore) realCertGetSubjectCertificateFromStore;
decltype(&CertFreeCertificateContext) realCertFreeCertificateContext;
decltype(&CertGetNameStringW) realCertGetNameStringW;
decltype(&FileTimeToSystemTime) realFileTimeToSystemTime;
decltype(&LocalFree) realLocalFree;
decltype(&BCryptOpenAlgorithmProvider) realBCryptOpenAlgorithmProvider;
decltype(&BCryptCloseAlgorithmProvider) realBCryptCloseAlgorithmProvider;
decltype(&BCryptCreateHash) realBCryptCreateHash;
decltype(&BCryptDestroyHash) realBCryptDestroyHash;
decltype(&BCryptHashData) realBCryptHashData;
decltype(&BCryptGetProperty) realBCryptGetProperty;
decltype(&BCryptFinishHash) realBCryptFinishHash;
decltype(&WinVerifyTrust) realWinVerifyTrust;

constexpr NTSTATUS invalidParameter = static_cast<NTSTATUS>(0xC000000DL);
constexpr NTSTATUS unsuccessful = static_cast<NTSTATUS>(0xC0000001L);

HCRYPTMSG WINAPI hookCryptMsgOpenToDecode(DWORD encoding, DWORD flags, DWORD type, HCRYPTPROV_LEGACY prov,
					  PCERT_INFO recipient, PCMSG_STREAM_INFO stream)
{
	if (prov || (flags & ~(CMSG_DETACHED_FLAG | CMSG_CRYPT_RELEASE_CONTEXT_FLAG))) {
		misused("CryptMsgOpenToDecode with a provider, which Windows takes no more, or flags not for decoding");
		return nullptr;
	}
	if (failsNow("CryptMsgOpenToDecode"))
		return nullptr;
	HCRYPTMSG m = realCryptMsgOpenToDecode(encoding, flags, type, prov, recipient, stream);
	ledger.messages += m != nullptr;
	return m;
}

BOOL WINAPI hookCryptMsgUpdate(HCRYPTMSG m, const BYTE *data, DWORD n, BOOL final)
{
	if (!m) {
		misused("CryptMsgUpdate of no message");
		return FALSE;
	}
	return failsNow("CryptMsgUpdate") ? FALSE : realCryptMsgUpdate(m, data, n, final);
}

BOOL WINAPI hookCryptMsgGetParam(HCRYPTMSG m, DWORD type, DWORD index, void *data, DWORD *n)
{
	if (!m) {
		misused("CryptMsgGetParam of no message");
		return FALSE;
	}
	if (failsNow("CryptMsgGetParam " + std::to_string(type))) {
		// A call that fails may have written a size all the same, which is
		// no answer.
		if (!data && n)
			realCryptMsgGetParam(m, type, index, nullptr, n);
		return FALSE;
	}
	if (!realCryptMsgGetParam(m, type, index, data, n))
		return FALSE;
	if (data && type == CMSG_SIGNER_UNAUTH_ATTR_PARAM && editUnsigned)
		editUnsigned(*static_cast<CRYPT_ATTRIBUTES *>(data));
	return TRUE;
}

BOOL WINAPI hookCryptMsgControl(HCRYPTMSG m, DWORD flags, DWORD type, const void *para)
{
	if (!m) {
		misused("CryptMsgControl of no message");
		return FALSE;
	}
	// Only the decrypting controls take a flag.
	if (type == CMSG_CTRL_VERIFY_SIGNATURE && flags) {
		misused("CryptMsgControl verifying with flags");
		return FALSE;
	}
	return failsNow("CryptMsgControl") ? FALSE : realCryptMsgControl(m, flags, type, para);
}

BOOL WINAPI hookCryptMsgClose(HCRYPTMSG m)
{
	ledger.messages -= m != nullptr;
	return realCryptMsgClose(m);
}

// genTime, the fifth member of the TSTInfo in der, as a FILETIME.  Wine
// gives the content still in its OCTET STRING.
bool tstInfoTime(const BYTE *der, DWORD n, FILETIME &out)
{
	const unsigned char *p = der, *end = der + n;
	kestrom::DerElement info, e;
	if (!kestrom::derElement(p, end, info))
		return false;
	if (info.tag == 0x04) {
		p = info.contents;
		if (!kestrom::derElement(p, info.end, info))
			return false;
	}
	if (info.tag != 0x30)
		return false;
	p = info.contents;
	for (int i = 0; i < 5; i++)
		if (!kestrom::derElement(p, info.end, e))
			return false;
	std::string t(reinterpret_cast<const char *>(e.contents), static_cast<std::size_t>(e.end - e.contents));
	if (e.tag != 0x18 || t.size() < 15)
		return false;
	auto num = [&](std::size_t at, std::size_t len) {
		return static_cast<WORD>(std::stoi(t.substr(at, len)));
	};
	SYSTEMTIME st{};
	st.wYear = num(0, 4), st.wMonth = num(4, 2), st.wDay = num(6, 2);
	st.wHour = num(8, 2), st.wMinute = num(10, 2), st.wSecond = num(12, 2);
	return SystemTimeToFileTime(&st, &out);
}

// Wine's decoder takes no TSTInfo; Windows' gives a CRYPT_TIMESTAMP_INFO,
// of which the checker reads the time alone.
BOOL decodeTstInfo(const BYTE *der, DWORD n, DWORD flags, void *out, DWORD *size)
{
	FILETIME ft;
	if (!(flags & CRYPT_DECODE_ALLOC_FLAG) || !tstInfoTime(der, n, ft))
		return FALSE;
	auto *info = static_cast<CRYPT_TIMESTAMP_INFO *>(LocalAlloc(LPTR, sizeof(CRYPT_TIMESTAMP_INFO)));
	info->ftTime = ft;
	*static_cast<CRYPT_TIMESTAMP_INFO **>(out) = info;
	*size = sizeof *info;
	return TRUE;
}

BOOL WINAPI hookCryptDecodeObjectEx(DWORD encoding, LPCSTR type, const BYTE *der, DWORD n, DWORD flags,
				    PCRYPT_DECODE_PARA para, void *out, DWORD *size)
{
	if (failsNow("CryptDecodeObjectEx " + structName(type)))
		return FALSE;
	BOOL ok = realCryptDecodeObjectEx(encoding, type, der, n, flags, para, out, size);
	if (!ok && type == TIMESTAMP_INFO)
		ok = decodeTstInfo(der, n, flags, out, size);
	if (!ok || !(flags & CRYPT_DECODE_ALLOC_FLAG))
		return ok;
	void *p = *static_cast<void **>(out);
	ledger.decoded.insert(p);
	if (type == PKCS7_SIGNER_INFO && editCountersigner)
		editCountersigner(*static_cast<CMSG_SIGNER_INFO *>(p));
	if (type == SPC_INDIRECT_DATA_CONTENT_STRUCT && editContent)
		editContent(*static_cast<SPC_INDIRECT_DATA_CONTENT *>(p));
	return TRUE;
}

HLOCAL WINAPI hookLocalFree(HLOCAL p)
{
	ledger.decoded.erase(p);
	return realLocalFree(p);
}

HCERTSTORE WINAPI hookCertOpenStore(LPCSTR provider, DWORD encoding, HCRYPTPROV_LEGACY prov, DWORD flags,
				    const void *para)
{
	if (prov) {
		misused("CertOpenStore with a provider, which Windows takes no more");
		return nullptr;
	}
	if (failsNow("CertOpenStore"))
		return nullptr;
	HCERTSTORE s = realCertOpenStore(provider, encoding, prov, flags, para);
	ledger.stores += s != nullptr;
	return s;
}

BOOL WINAPI hookCertCloseStore(HCERTSTORE s, DWORD flags)
{
	ledger.stores -= s != nullptr;
	return realCertCloseStore(s, flags);
}

PCCERT_CONTEXT WINAPI hookCertGetSubjectCertificateFromStore(HCERTSTORE s, DWORD encoding, PCERT_INFO id)
{
	if (!s) {
		misused("CertGetSubjectCertificateFromStore of no store");
		return nullptr;
	}
	if (!id || !id->Issuer.cbData || !id->SerialNumber.cbData)
		misused("CertGetSubjectCertificateFromStore of no issuer or serial number");
	if (failsNow("CertGetSubjectCertificateFromStore"))
		return nullptr;
	PCCERT_CONTEXT c = realCertGetSubjectCertificateFromStore(s, encoding, id);
	ledger.certificates += c != nullptr;
	return c;
}

BOOL WINAPI hookCertFreeCertificateContext(PCCERT_CONTEXT c)
{
	ledger.certificates -= c != nullptr;
	return realCertFreeCertificateContext(c);
}

// nameGiven, when set, as a certificate's name: cut to the buffer, as
// Windows cuts a name.
DWORD WINAPI hookCertGetNameStringW(PCCERT_CONTEXT c, DWORD type, DWORD flags, void *para, LPWSTR out, DWORD n)
{
	if (failsNow("CertGetNameStringW " + std::string(static_cast<const char *>(para)))) {
		if (n)
			out[0] = L'\0';
		return 1;
	}
	if (nameGiven.empty())
		return realCertGetNameStringW(c, type, flags, para, out, n);
	DWORD k = static_cast<DWORD>(nameGiven.size()) < n ? static_cast<DWORD>(nameGiven.size()) : n - 1;
	std::wmemcpy(out, nameGiven.data(), k);
	out[k] = L'\0';
	return k + 1;
}

BOOL WINAPI hookFileTimeToSystemTime(const FILETIME *ft, LPSYSTEMTIME st)
{
	return failsNow("FileTimeToSystemTime") ? FALSE : realFileTimeToSystemTime(ft, st);
}

NTSTATUS WINAPI hookBCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE *alg, LPCWSTR name, LPCWSTR impl, ULONG flags)
{
	if (failsNow("BCryptOpenAlgorithmProvider"))
		return unsuccessful;
	NTSTATUS r = realBCryptOpenAlgorithmProvider(alg, name, impl, flags);
	ledger.providers += BCRYPT_SUCCESS(r);
	return r;
}

NTSTATUS WINAPI hookBCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE alg, ULONG flags)
{
	if (flags) {
		misused("BCryptCloseAlgorithmProvider with flags");
		return invalidParameter;
	}
	ledger.providers--;
	return realBCryptCloseAlgorithmProvider(alg, flags);
}

NTSTATUS WINAPI hookBCryptCreateHash(BCRYPT_ALG_HANDLE alg, BCRYPT_HASH_HANDLE *hash, PUCHAR object, ULONG objectSize,
				     PUCHAR secret, ULONG secretSize, ULONG flags)
{
	if ((!object && objectSize) || (!secret && secretSize) || (flags & ~BCRYPT_HASH_REUSABLE_FLAG)) {
		misused("BCryptCreateHash with a length of no buffer, or flags");
		return invalidParameter;
	}
	if (failsNow("BCryptCreateHash"))
		return unsuccessful;
	NTSTATUS r = realBCryptCreateHash(alg, hash, object, objectSize, secret, secretSize, flags);
	ledger.hashes += BCRYPT_SUCCESS(r);
	return r;
}

NTSTATUS WINAPI hookBCryptDestroyHash(BCRYPT_HASH_HANDLE hash)
{
	ledger.hashes--;
	return realBCryptDestroyHash(hash);
}

// Failing, it has hashed the bytes all the same, so that a digest taken
// after the failure shows.
NTSTATUS WINAPI hookBCryptHashData(BCRYPT_HASH_HANDLE hash, PUCHAR data, ULONG n, ULONG flags)
{
	if (!hash || flags) {
		misused("BCryptHashData of no hash, or with flags");
		return invalidParameter;
	}
	NTSTATUS r = realBCryptHashData(hash, data, n, flags);
	return failsNow("BCryptHashData") ? unsuccessful : r;
}

NTSTATUS WINAPI hookBCryptGetProperty(BCRYPT_HANDLE h, LPCWSTR name, PUCHAR out, ULONG n, ULONG *got, ULONG flags)
{
	if (flags) {
		misused("BCryptGetProperty with flags");
		return invalidParameter;
	}
	return failsNow("BCryptGetProperty") ? unsuccessful : realBCryptGetProperty(h, name, out, n, got, flags);
}

NTSTATUS WINAPI hookBCryptFinishHash(BCRYPT_HASH_HANDLE hash, PUCHAR out, ULONG n, ULONG flags)
{
	if (flags) {
		misused("BCryptFinishHash with flags");
		return invalidParameter;
	}
	NTSTATUS r = realBCryptFinishHash(hash, out, n, flags);
	return failsNow("BCryptFinishHash") ? unsuccessful : r;
}

// The trust policy's answer: trustAnswer in place of the system's for a
// verification, when it is not ERROR_SUCCESS.
LONG trustAnswer = ERROR_SUCCESS;
int verifications = 0, closes = 0;

LONG WINAPI hookWinVerifyTrust(HWND w, GUID *action, LPVOID data)
{
	auto *d = static_cast<WINTRUST_DATA *>(data);
	if (d->dwStateAction == WTD_STATEACTION_CLOSE)
		closes++;
	else
		verifications++;
	LONG r = realWinVerifyTrust(w, action, data);
	return d->dwStateAction == WTD_STATEACTION_VERIFY && trustAnswer != ERROR_SUCCESS ? trustAnswer : r;
}

// The names of the calls that this program does not import, so cannot be
// hooked.
std::string hookAll()
{
	std::string missing;
#define HOOK(name) KESTROM_HOOK(missing, name)
	HOOK(CryptMsgOpenToDecode);
	HOOK(CryptMsgUpdate);
	HOOK(CryptMsgGetParam);
	HOOK(CryptMsgControl);
	HOOK(CryptMsgClose);
	HOOK(CryptDecodeObjectEx);
	HOOK(CertOpenStore);
	HOOK(CertCloseStore);
	HOOK(CertGetSubjectCertificateFromStore);
	HOOK(CertFreeCertificateContext);
	HOOK(CertGetNameStringW);
	HOOK(FileTimeToSystemTime);
	HOOK(LocalFree);
	HOOK(BCryptOpenAlgorithmProvider);
	HOOK(BCryptCloseAlgorithmProvider);
	HOOK(BCryptCreateHash);
	HOOK(BCryptDestroyHash);
	HOOK(BCryptHashData);
	HOOK(BCryptGetProperty);
	HOOK(BCryptFinishHash);
	HOOK(WinVerifyTrust);
#undef HOOK
	return missing;
}

// A row's answer in one line: status, reason, then the details.
std::string show(const Signature &s)
{
	std::string out = kestrom::signatureStatusName(s.status);
	if (!s.reason.empty())
		out += ": " + s.reason;
	out += " | " + s.signer + " | " + s.issuer + " | " + s.digest + " | " + s.timestamp + " |";
	for (const std::string &n : s.nested)
		out += " nested " + n;
	for (const kestrom::SignatureEntry &e : s.entries)
		out += " entry " + e.signer + " " + e.digest + (e.imageDigest ? " holds" : " differs");
	return out;
}

const std::string signer = "CN=Kestrom Test Signer, O=Kestrom Tests", root = "Kestrom Test Root";
const std::string details = " | " + signer + " | " + root + " | sha256 | ";

class SignatureWindows : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		static const std::string missing = hookAll();
		ASSERT_EQ(missing, "") << "not imported, so not hooked";
	}
	void TearDown() override
	{
		editUnsigned = nullptr;
		editCountersigner = nullptr;
		editContent = nullptr;
		nameGiven.clear();
		trustAnswer = ERROR_SUCCESS;
		pins.clear();
	}
	// The --signer values that check gives the checker, and the pin and
	// the signer's key of its last answer.
	static inline kestrom::SignerPins pins;
	static inline std::optional<std::string> pinGot;
	static inline std::string keyGot;
	// The checker's answer for file, with nothing left open and no call
	// misused on the way.
	static std::string check(const std::string &file)
	{
		kestrom::os::File f;
		if (kestrom::Error e = kestrom::os::openFile(signedPath(file), f, kestrom::os::Sharing::withoutWriters))
			return "cannot open " + file + ": " + e.why();
		ledger = {};
		verifications = closes = 0;
		std::string got;
		{
			kestrom::SignatureChecker c;
			EXPECT_FALSE(c.open());
			c.pin(pins);
			kestrom::ImageBytes image(f);
			Signature s = c.check(image, signedPath(file));
			pinGot = s.pin;
			keyGot = s.signerKey;
			got = show(s);
		}
		EXPECT_EQ(ledger.open(), "") << file << ": left open";
		for (const std::string &m : ledger.misuse)
			ADD_FAILURE() << file << ": " << m;
		EXPECT_EQ(closes, verifications) << file << ": a verification's state not closed";
		return got;
	}
};

// The answers that Wine gives of itself, each read in full, and an RFC 3161
// token's time as Windows decodes it.
TEST_F(SignatureWindows, ReadsSignatures)
{
	const std::string plain = details + " |", at2024 = details + "2024-01-01T00:00:00Z |";
	const struct {
		const char *file;
		std::string want;
	} cases[] = {
		{"a/delkdo.dll", "signed" + plain},
		{"a/delkbiz.dll", "signed" + plain + " nested sha1"},
		{"a/delkcsp.dll", "signed" + at2024},
		{"f/delkdo.dll", "signed" + at2024},
		{"g/delkcom.exe", "signed" + plain + " entry " + signer + " sha1 holds"},
		{"g/delknotify.exe", "signed" + plain + " entry " + signer + " sha256 differs"},
		{"d/kxgim.dll", "signed | " + signer + " | " + root + " | sha384 |  |"},
		{"a/kxgim.dll", "tampered: the image digest is not the file's" + plain},
		{"a/molveydownloader.exe", "tampered: the signature over the signed attributes does not verify" + plain},
		{"j/delknotify.exe", "untrusted: the signer's key type (Ed25519) is not supported here | "
				     "CN=Kestrom Ed25519 Signer, O=Kestrom Tests | " + root + " | sha256 |  |"},
		{"e/tobgim.dll", "malformed: the signature does not have exactly one signer |  |  |  |  |"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(check(c.file), c.want) << c.file;
	// An Authenticode countersignature's signing time: the moment of signing.
	std::string got = check("e/delkdo.dll");
	EXPECT_EQ(got.substr(0, 6 + details.size()), "signed" + details);
	EXPECT_EQ(got.substr(6 + details.size()).size(), 22u) << got; // "2026-12-25T21:40:38Z |"
}

// Each call that can fail, failing: the checker's answer, never signed when
// what it could not do decides, and nothing left open.
TEST_F(SignatureWindows, AnswersWhenACallFails)
{
	const std::string parse = "malformed: the signature is not PKCS#7 that can be parsed",
			  notSigned = "malformed: the signature is not PKCS#7 SignedData",
			  notSpc = "malformed: the signature is not over an SpcIndirectDataContent",
			  noDigest = "malformed: the SpcIndirectDataContent holds no DigestInfo",
			  noCert = "malformed: the signer's certificate is not in the signature",
			  noHash = "malformed: the image digest cannot be computed";
	const std::string bare = " |  |  |  |  |", full = details + " |";
	auto param = [](DWORD type) { return "CryptMsgGetParam " + std::to_string(type); };
	auto decoded = [](LPCSTR type) { return "CryptDecodeObjectEx " + structName(type); };
	const struct {
		std::string call;
		int use;
		const char *file;
		std::string want;
	} cases[] = {
		{"CryptMsgOpenToDecode", 1, "a/delkdo.dll", parse + bare},
		{"CryptMsgUpdate", 1, "a/delkdo.dll", parse + bare},
		{param(CMSG_TYPE_PARAM), 1, "a/delkdo.dll", notSigned + bare},
		{param(CMSG_TYPE_PARAM), 2, "a/delkdo.dll", notSigned + bare},
		{param(CMSG_INNER_CONTENT_TYPE_PARAM), 1, "a/delkdo.dll", notSpc + bare},
		{param(CMSG_CONTENT_PARAM), 1, "a/delkdo.dll", noDigest + bare},
		{param(CMSG_CONTENT_PARAM), 2, "a/delkdo.dll", noDigest + bare},
		{decoded(SPC_INDIRECT_DATA_CONTENT_STRUCT), 1, "a/delkdo.dll", noDigest + bare},
		{param(CMSG_SIGNER_COUNT_PARAM), 1, "a/delkdo.dll",
		 "malformed: the signature does not have exactly one signer" + bare},
		{param(CMSG_SIGNER_CERT_INFO_PARAM), 1, "a/delkdo.dll", noCert + bare},
		{param(CMSG_SIGNER_CERT_INFO_PARAM), 2, "a/delkdo.dll", noCert + bare},
		{"CertOpenStore", 1, "a/delkdo.dll", noCert + bare},
		{"CertGetSubjectCertificateFromStore", 1, "a/delkdo.dll", noCert + bare},
		// The signer's key's hash first, which only describes the signer
		// (HoldsTheSignerToItsPins), then the image digest's.
		{"BCryptOpenAlgorithmProvider", 1, "a/delkdo.dll", "signed" + full},
		{"BCryptOpenAlgorithmProvider", 2, "a/delkdo.dll", noHash + full},
		{"BCryptCreateHash", 2, "a/delkdo.dll", noHash + full},
		{"BCryptHashData", 3, "a/delkdo.dll", noHash + full},
		{"BCryptGetProperty", 2, "a/delkdo.dll", noHash + full},
		{"BCryptFinishHash", 2, "a/delkdo.dll", noHash + full},
		{"CryptMsgControl", 1, "a/delkdo.dll",
		 "tampered: the signature over the signed attributes does not verify" + full},
		// What only describes the signature, failing, leaves that detail out.
		{"CertGetNameStringW " szOID_COMMON_NAME, 1, "a/delkdo.dll",
		 "signed | O=Kestrom Tests | " + root + " | sha256 |  |"},
		{"CertGetNameStringW " szOID_ORGANIZATION_NAME, 1, "a/delkdo.dll",
		 "signed | CN=Kestrom Test Signer | " + root + " | sha256 |  |"},
		{"CertGetNameStringW " szOID_COMMON_NAME, 2, "a/delkdo.dll",
		 "signed | " + signer + " |  | sha256 |  |"},
		{param(CMSG_SIGNER_UNAUTH_ATTR_PARAM), 1, "a/delkbiz.dll", "signed" + full},
		{"CryptMsgOpenToDecode", 2, "a/delkbiz.dll", "signed" + full + " nested unknown"},
		{param(CMSG_CONTENT_PARAM), 3, "a/delkbiz.dll", "signed" + full + " nested unknown"},
		{decoded(PKCS7_SIGNER_INFO), 1, "e/delkdo.dll", "signed" + full},
		{"FileTimeToSystemTime", 1, "e/delkdo.dll", "signed" + full},
		{"CryptMsgOpenToDecode", 2, "a/delkcsp.dll", "signed" + full},
		{param(CMSG_CONTENT_PARAM), 3, "a/delkcsp.dll", "signed" + full},
		{decoded(TIMESTAMP_INFO), 1, "a/delkcsp.dll", "signed" + full},
		// A further entry that cannot be decoded says nothing.
		{"CryptMsgOpenToDecode", 2, "g/delkcom.exe", "signed" + full + " entry   differs"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.call + " failing at use " + std::to_string(c.use) + " on " + c.file);
		std::string got;
		{
			Failing failing(c.call, c.use);
			got = check(c.file);
			EXPECT_GE(failing.uses(), c.use) << "not called so often";
		}
		EXPECT_EQ(got, c.want);
	}
}

// The image digests of every entry in one pass, one hash for each distinct
// algorithm: a second entry of the first's algorithm takes none of its
// own, one of another takes one, and a third algorithm is refused before
// any is made.  The first signature's signer's key takes one more.
TEST_F(SignatureWindows, HashesEachAlgorithmOnce)
{
	const struct {
		const char *file;
		int hashes;
		const char *status;
	} cases[] = {
		{"a/delkdo.dll", 1 + 1, "signed"},
		{"g/delknotify.exe", 1 + 1, "signed"},
		{"g/delkcom.exe", 2 + 1, "signed"},
		{"o/delkcom.exe", 0 + 1, "malformed"},
	};
	for (const auto &c : cases) {
		std::string got;
		int made = 0;
		{
			Failing counting("BCryptCreateHash", 1000); // never failing, counted
			got = check(c.file);
			made = counting.uses();
		}
		EXPECT_EQ(made, c.hashes) << c.file;
		EXPECT_EQ(got.substr(0, got.find_first_of(":|")).find(c.status), 0u) << c.file << ": " << got;
	}
}

// Windows' trust policy's refusals, which Wine does not make of itself,
// each with its reason; the policy's state closed after each.
TEST_F(SignatureWindows, SaysWhyThePolicyRefuses)
{
	const std::string chain = "the signer's chain does not reach a trusted root";
	const struct {
		HRESULT r;
		std::string why;
	} cases[] = {
		{CERT_E_UNTRUSTEDROOT, chain},
		{CERT_E_CHAINING, chain},
		{CERT_E_UNTRUSTEDTESTROOT, chain},
		{TRUST_E_EXPLICIT_DISTRUST, chain},
		{CERT_E_WRONG_USAGE, "the signer's certificate is not for code signing"},
		{CERT_E_EXPIRED, "the signer's certificate was not valid at signing time"},
		{TRUST_E_TIME_STAMP, "the timestamp does not verify"},
		{CERT_E_REVOKED, "the signer's certificate is revoked"},
		{TRUST_E_NOSIGNATURE, "Windows' trust policy refuses it"},
	};
	for (const auto &c : cases) {
		trustAnswer = c.r;
		EXPECT_EQ(check("a/delkdo.dll"), "untrusted: " + c.why + details + " |");
		EXPECT_EQ(verifications, 1);
	}
}

// What a crafted signature decodes to, put in place of the fixtures'
// decoded answers: attributes of other OIDs, or of no value, are passed
// over; the signing time is the countersignature's signingTime attribute
// and no other; a digest of another length is not the image's.
const char *otherOid = "1.2.3.4";

// A UTCTime's DER.
std::vector<BYTE> utcTime(const char *text)
{
	std::size_t n = std::strlen(text);
	std::vector<BYTE> der(2 + n);
	der[0] = 0x17;
	der[1] = static_cast<BYTE>(n);
	std::memcpy(der.data() + 2, text, n);
	return der;
}

TEST_F(SignatureWindows, ReadsOnlyTheAttributesThatHoldIt)
{
	// The timestamp attributes relabelled, or left without a value: no time.
	for (int how : {0, 1}) {
		for (const char *file : {"e/delkdo.dll", "a/delkcsp.dll"}) {
			editUnsigned = [how](CRYPT_ATTRIBUTES &attrs) {
				for (DWORD i = 0; i < attrs.cAttr; i++) {
					if (how == 0)
						attrs.rgAttr[i].pszObjId = const_cast<char *>(otherOid);
					else
						attrs.rgAttr[i].cValue = 0;
				}
			};
			EXPECT_EQ(check(file), "signed" + details + " |") << file << (how ? ", no value" : ", other OID");
		}
	}
	// Nested signatures relabelled: none.
	editUnsigned = [](CRYPT_ATTRIBUTES &attrs) { attrs.rgAttr[0].pszObjId = const_cast<char *>(otherOid); };
	EXPECT_EQ(check("a/delkbiz.dll"), "signed" + details + " |");
	editUnsigned = nullptr;

	// A countersignature whose signed attributes are, in order: signingTime
	// of 2001, a time under another OID, signingTime with no value; beyond
	// the count, one more signingTime.
	static std::vector<BYTE> t2001 = utcTime("010203040506Z"), t2002 = utcTime("020304050607Z"),
				 t2003 = utcTime("030405060708Z"), t2004 = utcTime("040506070809Z");
	static CRYPT_ATTR_BLOB blobs[] = {{static_cast<DWORD>(t2001.size()), t2001.data()},
					  {static_cast<DWORD>(t2002.size()), t2002.data()},
					  {static_cast<DWORD>(t2003.size()), t2003.data()},
					  {static_cast<DWORD>(t2004.size()), t2004.data()}};
	static char signingTime[] = szOID_RSA_signingTime;
	static CRYPT_ATTRIBUTE attrs[] = {{signingTime, 1, &blobs[0]},
					  {const_cast<char *>(otherOid), 1, &blobs[1]},
					  {signingTime, 0, &blobs[2]},
					  {signingTime, 1, &blobs[3]}};
	editCountersigner = [](CMSG_SIGNER_INFO &si) {
		si.AuthAttrs.cAttr = 3;
		si.AuthAttrs.rgAttr = attrs;
	};
	EXPECT_EQ(check("e/delkdo.dll"), "signed" + details + "2001-02-03T04:05:06Z |");
	editCountersigner = nullptr;

	// An image digest of SHA-1's length under SHA-256, holding the first
	// bytes of the right one: not the image's.
	editContent = [](SPC_INDIRECT_DATA_CONTENT &c) { c.Digest.cbData = 20; };
	EXPECT_EQ(check("a/delkdo.dll"), "tampered: the image digest is not the file's" + details + " |");
}

// A name longer than the buffer the checker gives is cut there, never
// written past it: 511 characters and the terminator.
TEST_F(SignatureWindows, CutsNamesToItsBuffer)
{
	nameGiven = std::wstring(600, L'n');
	std::string cut(511, 'n');
	EXPECT_EQ(check("a/delkdo.dll"),
		  "signed | CN=" + cut + ", O=" + cut + " | " + cut + " | sha256 |  |");
}

// The "key" that make_signed.py gives the case named name: "sha256:" and
// the hex of its signer's key's SHA-256, or empty.
std::string keyOfCase(const std::string &name)
{
	std::ifstream in(SIGNED_DIR "/cases.json");
	std::stringstream text;
	text << in.rdbuf();
	std::string all = text.str(), key = "\"key\": \"";
	std::size_t at = all.find("\"case\": \"" + name + "\"");
	at = at == std::string::npos ? at : all.find(key, at);
	return at == std::string::npos ? "" : all.substr(at + key.size(), 7 + 64);
}

// --signer, applied last, once Windows' trust policy has taken the
// signature, to the outer signer of a nested one too: a signer that no pin
// names is untrusted and says so.  The policy's refusal comes first, and
// leaves the signer uncompared; a key that cannot be hashed matches no pin.
// Every answer carries the signer's key, as openssl computes it, but that
// one, which has none.
TEST_F(SignatureWindows, HoldsTheSignerToItsPins)
{
	const std::string second = "CN=Kestrom Second Signer, O=Kestrom Tests",
			  renamed = "CN=Kestrom Renamed Signer, O=Kestrom Tests", key = keyOfCase("first signer");
	ASSERT_EQ(key.size(), 71u) << "no key in cases.json";
	auto notOurs = [](const std::string &who) {
		return "untrusted: the signer \"" + who + "\" is not the product's signer: it matches no --signer | " +
		       who + " | " + root + " | sha256 | ";
	};
	const std::string none = "";
	const struct {
		std::vector<std::string> pins;
		const char *file;
		std::string want;
		std::optional<std::string> pin;
		HRESULT trust;
		const char *failing;
	} cases[] = {
		{{signer}, "p/delkdo.dll", "signed" + details + " |", signer, S_OK, nullptr},
		{{signer}, "p/npdelkdo.dll", notOurs(second) + " |", none, S_OK, nullptr},
		{{signer, second}, "p/npdelkdo.dll", "signed | " + second + " | " + root + " | sha256 |  |", second,
		 S_OK, nullptr},
		{{signer}, "p/delksrv.exe", "signed" + details + "2024-01-01T00:00:00Z |", signer, S_OK, nullptr},
		{{second}, "p/delkcom.exe", notOurs(signer) + " | nested sha1", none, S_OK, nullptr},
		{{key}, "p/tobgim.dll", "signed | " + renamed + " | " + root + " | sha256 |  |", key, S_OK, nullptr},
		{{key}, "p/kxgim.dll", notOurs(signer) + " |", none, S_OK, nullptr},
		{{second, key}, "p/delkdo.dll", "signed" + details + " |", key, S_OK, nullptr},
		{{signer}, "p/npdelkdo.dll",
		 "untrusted: the signer's chain does not reach a trusted root | " + second + " | " + root + " | sha256 |  |",
		 std::nullopt, CERT_E_UNTRUSTEDROOT, nullptr},
		// The key's provider, the first.
		{{key}, "p/delkdo.dll",
		 "untrusted: the signer \"" + signer + "\" is not the product's signer: it matches no --signer, and "
		 "its public key cannot be read to compare" + details + " |", none, S_OK, "BCryptOpenAlgorithmProvider"},
		{{}, "p/npdelkdo.dll", "signed | " + second + " | " + root + " | sha256 |  |", std::nullopt, S_OK, nullptr},
	};
	// Whose key each file's signer has: the first signer's, under its own
	// subject or another, but for two.
	auto keyOf = [](const std::string &file) {
		return keyOfCase(file == "p/npdelkdo.dll" ? "second signer"
				 : file == "p/kxgim.dll"  ? "the first signer's subject, another key"
							  : "first signer");
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.file) + " pinned to " + (c.pins.empty() ? "none" : c.pins[0]));
		for (const std::string &p : c.pins) {
			pins.emplace_back();
			ASSERT_FALSE(kestrom::parseSignerPin(p, pins.back()));
		}
		trustAnswer = c.trust;
		std::string got;
		{
			std::optional<Failing> failing;
			if (c.failing)
				failing.emplace(c.failing, 1);
			got = check(c.file);
		}
		EXPECT_EQ(got, c.want);
		EXPECT_EQ(pinGot, c.pin);
		EXPECT_EQ(keyGot, c.failing ? "" : keyOf(c.file));
		pins.clear();
		trustAnswer = ERROR_SUCCESS;
	}
}

} // namespace
