#include "hub/secrets.h"

#include <re2/re2.h>

#include <string>

namespace threadle {

namespace {

// The first five forms match without regard to letter case, as they always have.
constexpr const char* kAnyCase[] = {
    "-----BEGIN[A-Z ]*PRIVATE KEY-----",
    // OpenAI and Anthropic keys (sk-proj-, sk-ant-api03-): the hyphen is part of the key, so the
    // longest run always ends at a non-word character and needs no closing boundary
    "\\bsk-[A-Za-z0-9_-]{22,}",
    "\\bgh[pousr]_[A-Za-z0-9]{25,}\\b",
    "\\bgithub_pat_[A-Za-z0-9_]{30,}\\b",
    "\\bAKIA[A-Z0-9]{16}\\b",
    "-----BEGIN PGP PRIVATE KEY BLOCK-----",
    "\\bAGE-SECRET-KEY-1[QPZRY9X8GF2TVDW0S3JN54KHCE6MUA7L]{58}\\b",
    // Azure storage and service-bus connection strings, whose keys are read in any case
    "AccountKey=[A-Za-z0-9+/]{86}==",
    "SharedAccessKey=[A-Za-z0-9+/]{43}=",
};

// The services' own formats, each in the exact case the service writes: a lower-case "asia…" or
// "eyj…" is ordinary text.
constexpr const char* kExactCase[] = {
    // AWS temporary and other access-key IDs
    "\\b(?:ASIA|ABIA|ACCA|A3T[A-Z0-9])[A-Z0-9]{16}\\b",
    // JSON Web Token: a header and a payload that are both JSON objects ({" is eyJ), and a signature
    // that may be empty
    "\\beyJ[A-Za-z0-9_-]{8,}\\.eyJ[A-Za-z0-9_-]{8,}\\.",
    // Slack bot, user, app, refresh and configuration tokens, and incoming webhooks
    "\\bxox[abeoprs]-[0-9]+-[A-Za-z0-9-]{10,}",
    "\\bxapp-[0-9]+-[A-Za-z0-9-]{20,}",
    "hooks\\.slack\\.com/(?:services|workflows|triggers)/[A-Za-z0-9+/]{40,}",
    // Stripe secret and restricted keys, webhook signing secrets
    "\\b[rs]k_(?:live|test|prod)_[A-Za-z0-9]{10,}",
    "\\bwhsec_[A-Za-z0-9+/]{32,}",
    // Google API key, OAuth client secret, OAuth access token
    "\\bAIza[0-9A-Za-z_-]{35}",
    "\\bGOCSPX-[0-9A-Za-z_-]{28}",
    "\\bya29\\.[0-9A-Za-z_-]{20,}",
    // a password in any URL: scheme://user:password@host, the user possibly empty (a password that is
    // empty, masked, or a placeholder such as ${…}, <…>, %s is none)
    "://[^\\s:@/?#]*:[^\\s:@/?#$<{\\[*%][^\\s@/?#]*@[^\\s@/?#]",
    // GitLab personal, deploy, runner, feed, CI job, mail, SCIM, trigger, agent and OAuth tokens;
    // runner registration tokens
    "\\bgl(?:pat|dt|rt|ft|cbt|imt|soat|ptt|agent|oas)-[0-9A-Za-z_-]{20,}",
    "\\bGR1348941[0-9A-Za-z_-]{20,}",
    "\\bnpm_[A-Za-z0-9]{36}\\b",
    "\\bpypi-AgE[A-Za-z0-9_-]{50,}",
    "\\brubygems_[a-f0-9]{48}\\b",
    // Twilio API key, SendGrid, Postman
    "\\bSK[0-9a-fA-F]{32}\\b",
    "\\bSG\\.[A-Za-z0-9_-]{22}\\.[A-Za-z0-9_-]{43}",
    "\\bPMAK-[a-f0-9]{24}-[a-f0-9]{34}\\b",
    // Hugging Face, Replicate, Groq, xAI, Perplexity
    "\\bhf_[A-Za-z]{34}\\b",
    "\\br8_[A-Za-z0-9]{37}\\b",
    "\\bgsk_[A-Za-z0-9]{52}\\b",
    "\\bxai-[A-Za-z0-9]{80}\\b",
    "\\bpplx-[A-Za-z0-9]{48}\\b",
    // Shopify, Square, DigitalOcean, Databricks, Atlassian, Linear, Notion, Figma, Supabase
    "\\bshp(?:at|ca|pa|ss)_[a-fA-F0-9]{32}\\b",
    "\\bsq0(?:atp|csp)-[0-9A-Za-z_-]{22,}",
    "\\bdo[opr]_v1_[a-f0-9]{64}\\b",
    "\\bdapi[a-h0-9]{32}\\b",
    "\\bATATT3[A-Za-z0-9_=-]{50,}",
    "\\blin_api_[A-Za-z0-9]{40}\\b",
    "\\bsecret_[A-Za-z0-9]{43}\\b",
    "\\bntn_[0-9]{11}[A-Za-z0-9]{35}\\b",
    "\\bfigd_[A-Za-z0-9_-]{40,}",
    "\\bsbp_[a-f0-9]{40}\\b",
    // Azure AD client secret: a digit, "Q~" and 31 more
    "[0-9]Q~[A-Za-z0-9_~.-]{31}",
    // Telegram bot token, Discord webhook
    "\\b[0-9]{8,10}:AA[0-9A-Za-z_-]{33}",
    "discord(?:app)?\\.com/api/webhooks/[0-9]+/[A-Za-z0-9_-]{60,}",
    // Doppler, Grafana, HashiCorp Vault and Terraform Cloud, Pulumi, Sentry, 1Password, New Relic,
    // Heroku, Mapbox, Dropbox
    "\\bdp\\.(?:pt|st|ct|sa|scim|audit)\\.[A-Za-z0-9]{40,}",
    "\\bglc_[A-Za-z0-9+/]{32,}",
    "\\bglsa_[A-Za-z0-9]{32}_[A-Fa-f0-9]{8}\\b",
    "\\bhv[sb]\\.[A-Za-z0-9_-]{90,}",
    "\\.atlasv1\\.[A-Za-z0-9_=-]{60,}",
    "\\bpul-[a-f0-9]{40}\\b",
    "\\bsntry[su]_[A-Za-z0-9+/=_-]{40,}",
    "\\bops_eyJ[A-Za-z0-9+/=_-]{100,}",
    "\\bNRAK-[A-Z0-9]{27}\\b",
    "\\bHRKU-[A-Za-z0-9_-]{40,}",
    "\\bsk\\.eyJ[A-Za-z0-9_-]{20,}\\.",
    "\\bsl\\.(?:u\\.)?[A-Za-z0-9_-]{130,}",
    // Alibaba Cloud and Tencent Cloud access-key IDs
    "\\bLTAI[A-Za-z0-9]{20}\\b",
    "\\bAKID[A-Za-z0-9]{32}\\b",
};

std::string combined() {
  std::string re;
  for (const char* form : kAnyCase) re += std::string(re.empty() ? "" : "|") + form;
  re += "|(?-i:";
  bool first = true;
  for (const char* form : kExactCase) {
    re += std::string(first ? "" : "|") + form;
    first = false;
  }
  return re + ")";
}

// Latin-1 so that the scan walks bytes: the pattern is ASCII, attachments need not be UTF-8, and (?i)
// folds ASCII only. \b is the ASCII word boundary, which is the rule "no letter, digit or underscore
// directly before or after". One pattern, so every byte is looked at once whatever the number of forms;
// forms that would start a count at every word (a bare run of hex digits, as a Mailchimp key) slow the
// scan of every attachment and are left out.
const RE2& secretPattern() {
  static const RE2 re = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_case_sensitive(false);
    o.set_never_capture(true);
    o.set_log_errors(false);
    return RE2(combined(), o);
  }();
  return re;
}

}  // namespace

bool secretMatch(std::string_view text) {
  return RE2::PartialMatch(text, secretPattern());
}

}  // namespace threadle
