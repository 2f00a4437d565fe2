// The summary templates: their sections, custom templates checked, saved and deleted.
import "./commands";

export interface TemplateSection {
  title: string;
  instruction: string;
  format: "paragraph" | "list" | "string";
  item_format?: string;
  example_item_format?: string;
}

export interface FullTemplate {
  id: string;
  name: string;
  description: string;
  language_instruction: string | null;
  prompt: string | null;
  is_custom: boolean;
  sections: TemplateSection[];
}

// The JSON text a template is saved and checked as.
export interface TemplateText {
  name: string;
  description: string;
  language_instruction?: string;
  prompt?: string;
  sections: TemplateSection[];
}

declare module "./commands" {
  interface Commands {
    api_get_full_template: { args: { templateId: string }; result: FullTemplate };
    api_validate_template: { args: { templateJson: string }; result: string };
    api_save_custom_template: { args: { templateId: string; templateJson: string }; result: { message: string; status: string; template_id: string } };
    api_delete_custom_template: { args: { templateId: string }; result: { message: string; status: string } };
  }
}
