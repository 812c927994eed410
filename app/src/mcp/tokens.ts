// The forms of the token services and the verdict line of a token check.
import type { ServiceTokenCheck } from "../lib/ipc";

export interface TokenField {
  key: string;
  label: string;
  placeholder: string;
  secret: boolean;
}

export interface ServiceTokenForm {
  label: string;
  fields: TokenField[];
  helpLabel: string;
  helpUrl: string;
}

const token = (label: string, placeholder: string): TokenField => ({ key: "token", label, placeholder, secret: true });

export const serviceTokenForms: Record<string, ServiceTokenForm> = {
  slack: {
    label: "Slack",
    fields: [token("Bot Token", "xoxb-...")],
    helpLabel: "Slack Bot Token 발급 방법",
    helpUrl: "https://api.slack.com/authentication/token-types#bot",
  },
  github: {
    label: "GitHub",
    fields: [token("Personal Access Token", "ghp_... 또는 github_pat_...")],
    helpLabel: "GitHub PAT 발급 페이지",
    helpUrl: "https://github.com/settings/tokens",
  },
  notion: {
    label: "Notion",
    fields: [token("Integration Token", "ntn_... 또는 secret_...")],
    helpLabel: "Notion Integration 생성 페이지",
    helpUrl: "https://www.notion.so/my-integrations",
  },
  jira: {
    label: "Jira",
    fields: [
      { key: "url", label: "Jira URL", placeholder: "https://your-site.atlassian.net", secret: false },
      { key: "email", label: "이메일", placeholder: "you@example.com", secret: false },
      token("API Token", "ATATT..."),
    ],
    helpLabel: "Atlassian API Token 발급 페이지",
    helpUrl: "https://id.atlassian.com/manage-profile/security/api-tokens",
  },
};

export const TOKEN_SERVICES = ["slack", "github", "notion", "jira"] as const;

export const VERIFIED_TEXT = "✓ 토큰 검증 성공";
export const UNVERIFIED_TEXT = "⚠ 토큰 검증 실패 — 저장은 완료됨";

export function verificationText(r: ServiceTokenCheck): string {
  if (r.valid) return VERIFIED_TEXT;
  return r.error ? `${UNVERIFIED_TEXT}: ${[...r.error].slice(0, 100).join("")}` : UNVERIFIED_TEXT;
}
